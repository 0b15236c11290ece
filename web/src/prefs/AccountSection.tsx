import { type FormEvent, useCallback, useEffect, useRef, useState } from "react";
import { appVersion } from "../bridge";
import { platformRequest, platformStatus } from "../commands";
import { bool, failureText, field, str } from "../lib/read";
import { CHECK_UPDATES_EVENT } from "../update/UpdateChecker";
import {
  figure,
  ledgerLabel,
  type LedgerEntry,
  type Order,
  orderOpen,
  type Package,
  packageLabel,
  readLedger,
  readOrder,
  readPackages,
  rechargeStorageKey,
} from "./wallet";

const POLL_MS = 3000;
const failed = (e: unknown) => failureText(e, "操作失败，请重试。");

// A payment link as a PNG data URL; the generator is its own chunk, loaded on first use.
export async function qrImage(link: string): Promise<string> {
  const qr = await import("qrcode");
  return qr.toDataURL(link, { width: 220, margin: 2 });
}

// A key that survives a failed creation, so retrying the same package gets the same order.
function idempotencyKey(storageKey: string): string {
  const key = sessionStorage.getItem(storageKey) ?? crypto.randomUUID();
  sessionStorage.setItem(storageKey, key);
  return key;
}

export function AccountSection() {
  const [loggedIn, setLoggedIn] = useState(false);
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [message, setMessage] = useState("");
  const [busy, setBusy] = useState(false);
  const [wallet, setWallet] = useState<unknown>(undefined);
  const [packages, setPackages] = useState<Package[]>([]);
  const [order, setOrder] = useState<Order | null>(null);
  const [qr, setQr] = useState("");
  const [version, setVersion] = useState("");
  const [ledger, setLedger] = useState<LedgerEntry[]>([]);
  const alive = useRef(true);
  const busyRef = useRef(false);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const refresh = useCallback(async () => {
    const status = await platformStatus();
    if (!alive.current) return;
    const signedIn = bool(field(status, "logged_in"));
    setLoggedIn(signedIn);
    if (!signedIn) return;
    const [w, p, l, me] = await Promise.all(
      ["wallet", "packages", "ledger", "me"].map((action) => platformRequest(action)),
    );
    if (!alive.current) return;
    setEmail(str(field(me, "email")));
    setWallet(w);
    setPackages(readPackages(p));
    setLedger(readLedger(l));
  }, []);

  const run = useCallback(async (operation: () => Promise<void>) => {
    busyRef.current = true;
    setBusy(true);
    setMessage("");
    try {
      await operation();
    } catch (e) {
      if (alive.current) setMessage(failed(e));
    } finally {
      busyRef.current = false;
      if (alive.current) setBusy(false);
    }
  }, []);

  useEffect(() => {
    void run(refresh);
    appVersion().then(
      (v) => alive.current && typeof v === "string" && setVersion(v),
      () => {},
    );
  }, [run, refresh]);

  // Watches an open order every 3 s until it is credited or closed.
  useEffect(() => {
    if (!order || !orderOpen(order)) return;
    let active = true;
    const watched = order;
    const timer = setInterval(() => {
      platformRequest("order", { id: watched.id }).then(
        (reply) => {
          if (!active) return;
          const next = readOrder(reply, watched);
          setOrder(next);
          if (next.credit_state === "credited") {
            setMessage("积分已到账");
            refresh().catch((e: unknown) => active && setMessage(failed(e)));
          }
        },
        (e: unknown) => active && setMessage(failed(e)),
      );
    }, POLL_MS);
    return () => {
      active = false;
      clearInterval(timer);
    };
  }, [order?.id, order?.credit_state, order?.payment_state, refresh]);

  const link = order?.code_url ?? "";
  useEffect(() => {
    setQr("");
    if (!link) return;
    let active = true;
    qrImage(link).then(
      (image) => active && setQr(image),
      (e: unknown) => active && setMessage(failed(e)),
    );
    return () => {
      active = false;
    };
  }, [link]);

  const redeem = (e: FormEvent) => {
    e.preventDefault();
    if (busyRef.current || code.trim() === "") return;
    void run(async () => {
      const reply = await platformRequest("redeem", { code });
      setCode("");
      setMessage(
        bool(field(reply, "already_redeemed"))
          ? "此兑换码已兑换至当前账号"
          : "兑换成功，" + figure(field(reply, "credits")) + " 积分已到账",
      );
      await refresh();
    });
  };

  const buy = (p: Package) =>
    run(async () => {
      const storageKey = rechargeStorageKey(p);
      const key = idempotencyKey(storageKey);
      const reply = await platformRequest("create_order", { package_id: p.id, package_version: p.version }, key);
      setOrder(readOrder(reply));
      sessionStorage.removeItem(storageKey);
    });

  const signOut = () =>
    run(async () => {
      try {
        await platformRequest("logout");
      } finally {
        await refresh();
      }
    });

  const available = figure(field(wallet, "available"));
  const held = figure(field(wallet, "held"));
  let orderLine = "正在获取支付状态";
  if (order?.credit_state === "credited") orderLine = "已到账";
  else if (order?.payment_state === "closed") orderLine = "订单已关闭";
  else if (qr) orderLine = "请使用微信扫码支付";

  return (
    <div className="prefs-section account-section">
      <div>
        <h2 className="section-title">账号与积分</h2>
        {email && <p className="account-email">{email}</p>}
      </div>
      {loggedIn && (
        <>
          <div className="wallet-card">
            <span className="wallet-caption">可用积分</span>
            <span className="wallet-balance num">{wallet === undefined || available === "" ? "—" : available}</span>
            <span className="wallet-held">{"正在使用 " + (held || "0") + " 积分 · 积分永久有效"}</span>
          </div>
          <p className="hint-line">回答模型分别在语音识别和截图识别中设置。模型服务调用失败时不扣积分。</p>
          <form className="redeem-form" onSubmit={redeem}>
            <label className="prefs-label">
              积分兑换码
              <input
                type="text"
                maxLength={128}
                autoComplete="off"
                spellCheck={false}
                placeholder="粘贴兑换码"
                value={code}
                onChange={(e) => setCode(e.target.value)}
              />
            </label>
            <button type="submit" className="pill-base pill-sm tone-primary" disabled={busy || code.trim() === ""}>
              兑换积分
            </button>
          </form>
          <div>
            <h3 className="prefs-subtitle">微信充值</h3>
            <p className="hint-line">{packages.length ? "付款后积分自动到账，充值不退款。" : "充值暂未开放，可使用兑换码获取积分。"}</p>
          </div>
          {packages.length > 0 && (
            <div className="package-list">
              {packages.map((p, i) => (
                <button
                  key={p.id + ":" + i}
                  type="button"
                  className="pill-base pill-sm tone-outline"
                  disabled={busy}
                  onClick={() => void buy(p)}
                >
                  {packageLabel(p)}
                </button>
              ))}
            </div>
          )}
          {order && (
            <div className="order-box">
              {qr && <img src={qr} width={220} height={220} alt="微信支付二维码" />}
              <p className="order-line" role="status">
                {orderLine}
              </p>
            </div>
          )}
          <div className="prefs-buttons">
            <button type="button" className="pill-base pill-sm tone-outline" disabled={busy} onClick={() => void run(refresh)}>
              刷新余额
            </button>
            <button type="button" className="pill-base pill-sm tone-outline tone-danger" disabled={busy} onClick={() => void signOut()}>
              退出登录
            </button>
          </div>
          <div>
            <h3 className="prefs-subtitle">最近积分记录</h3>
            <ul className="ledger-list">
              {ledger.map((entry, i) => (
                <li key={entry.id + ":" + i}>
                  <span>{ledgerLabel(entry.kind)}</span>
                  <span className="num">{figure(entry.balance_delta)}</span>
                </li>
              ))}
            </ul>
          </div>
        </>
      )}
      <div className="prefs-buttons">
        <span className="hint-line version-line">{"当前客户端版本：" + (version || "读取中…")}</span>
        <button
          type="button"
          className="pill-base pill-sm tone-outline"
          disabled={busy}
          onClick={() => window.dispatchEvent(new Event(CHECK_UPDATES_EVENT))}
        >
          检查更新
        </button>
      </div>
      {message && (
        <p className="prefs-message" role="status">
          {message}
        </p>
      )}
    </div>
  );
}
