import { useCallback, useEffect, useRef, useState } from "react";
import { openUrl } from "../bridge";
import { platformRequest } from "../commands";
import { field, isObj, str } from "../lib/read";

export type UpdateRecord = { version: string; notes: string; url: string; page_url?: string };

export const CHECK_UPDATES_EVENT = "orlendo:check-updates";
const AUTO_INTERVAL_MS = 60_000;

function readRecord(v: unknown): UpdateRecord | null {
  if (!isObj(v)) return null;
  const pageUrl = field(v, "page_url");
  return {
    version: str(v.version),
    notes: str(v.notes),
    url: str(v.url),
    page_url: typeof pageUrl === "string" ? pageUrl : undefined,
  };
}

function accepted(text: string): URL | null {
  try {
    const u = new URL(text);
    return u.protocol === "https:" && u.hostname !== "" && !u.username && !u.password ? u : null;
  } catch {
    return null;
  }
}

// Where "更新" leads: the update page, else the site's download section.
export function updatePageAddress(record: Pick<UpdateRecord, "url" | "page_url">): string | null {
  const page = (record.page_url ?? "").trim();
  if (page && accepted(page)) return page;
  const site = accepted(record.url);
  return site ? site.origin + "/#download" : null;
}

const makeOwner = () => `${Date.now()}-${Math.random().toString(36).slice(2)}`;
const claim = (owner: string, version: string, manual: boolean) =>
  platformRequest("update_prompt_claim", { owner, version, manual }).then((r) => r === true);

export function UpdateChecker({ auto }: { auto: boolean }) {
  const owner = useRef(makeOwner()).current;
  const [offered, setOffered] = useState<UpdateRecord | null>(null);
  const [status, setStatus] = useState("");
  const [dialogError, setDialogError] = useState("");
  const [announce, setAnnounce] = useState(false);
  const checking = useRef(false);
  const showing = useRef(false);
  showing.current = offered !== null;

  const show = (record: UpdateRecord) => {
    setStatus("");
    setDialogError("");
    setOffered(record);
  };

  // Automatic checks: the record is fetched once; later attempts only claim again.
  useEffect(() => {
    if (!auto) return;
    let alive = true;
    let inFlight = false;
    let fetched = false;
    let record: UpdateRecord | null = null;
    const attempt = async () => {
      if (!alive || inFlight || showing.current || (fetched && record === null)) return;
      inFlight = true;
      try {
        if (!fetched) {
          record = readRecord(await platformRequest("updates"));
          fetched = true;
        }
        if (alive && record && (await claim(owner, record.version, false)) && alive) show(record);
      } catch {
        record = null;
      } finally {
        inFlight = false;
      }
    };
    const whenVisible = () => {
      if (document.visibilityState === "visible") void attempt();
    };
    void attempt();
    window.addEventListener("focus", whenVisible);
    window.addEventListener("online", whenVisible);
    document.addEventListener("visibilitychange", whenVisible);
    const timer = setInterval(() => void attempt(), AUTO_INTERVAL_MS);
    return () => {
      alive = false;
      window.removeEventListener("focus", whenVisible);
      window.removeEventListener("online", whenVisible);
      document.removeEventListener("visibilitychange", whenVisible);
      clearInterval(timer);
    };
  }, [auto, owner]);

  // Manual checks, raised inside this page.
  useEffect(() => {
    const manual = async () => {
      if (checking.current) return;
      checking.current = true;
      setAnnounce(true);
      setStatus("");
      try {
        const record = readRecord(await platformRequest("updates"));
        if (!record) setStatus("当前客户端已是最新版本。");
        else if (await claim(owner, record.version, true)) show(record);
        else setStatus("更新提示已在另一个窗口显示。");
      } catch {
        setStatus("暂时无法检查更新，请稍后重试。");
      } finally {
        checking.current = false;
        setAnnounce(false);
      }
    };
    const onCheck = () => void manual();
    window.addEventListener(CHECK_UPDATES_EVENT, onCheck);
    return () => window.removeEventListener(CHECK_UPDATES_EVENT, onCheck);
  }, [owner]);

  const dismiss = useCallback(async () => {
    try {
      await platformRequest("update_prompt_dismiss", { owner });
    } catch {
      /* the dialog closes all the same */
    }
    setOffered(null);
    setDialogError("");
  }, [owner]);

  const update = async () => {
    if (!offered) return;
    const address = updatePageAddress(offered);
    if (!address) {
      setDialogError("更新页面地址无效，请稍后重试。");
      return;
    }
    try {
      await openUrl(address);
    } catch {
      setDialogError("无法打开官网，请稍后重试。");
      return;
    }
    await dismiss();
  };

  return (
    <>
      {offered && (
        <div className="update-overlay">
          <section className="update-dialog" role="dialog" aria-modal="true" aria-labelledby="update-title">
            <h2 id="update-title" className="update-title">
              {"发现新版本 " + offered.version}
            </h2>
            <p className="update-notes">{offered.notes || "暂无更新说明。"}</p>
            {dialogError && (
              <p className="update-error" role="alert">
                {dialogError}
              </p>
            )}
            <div className="update-buttons">
              <button type="button" className="update-ok" onClick={() => void dismiss()}>
                好的
              </button>
              <button type="button" className="update-go" onClick={() => void update()}>
                更新
              </button>
            </div>
          </section>
        </div>
      )}
      {status && (
        <div className="update-toast" role="status">
          {status}
        </div>
      )}
      {announce && <span className="sr-only">正在检查更新</span>}
    </>
  );
}
