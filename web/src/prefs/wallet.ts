// The account section's readings of the hosted replies.
import { arr, field, isObj, num, str } from "../lib/read";

const LEDGER_LABELS: Record<string, string> = {
  question: "问答",
  speech: "语音识别",
  recharge: "充值到账",
  redemption: "兑换到账",
  adjustment: "积分调整",
};

export const ledgerLabel = (kind: unknown) =>
  typeof kind === "string" && Object.hasOwn(LEDGER_LABELS, kind) ? LEDGER_LABELS[kind] : "积分变动";

// A number or a numeric text; anything else is absent.
export function amount(v: unknown): number | undefined {
  const n = num(v);
  if (n !== undefined) return n;
  if (typeof v === "string" && /^\s*-?\d+(\.\d+)?\s*$/.test(v)) return Number(v);
  return undefined;
}

// Fen as yuan with two decimals; "—" when the price is unknown.
export function priceText(amountMinor: unknown): string {
  const fen = amount(amountMinor);
  return fen === undefined ? "—" : (fen / 100).toFixed(2);
}

// A figure the service sent as a number or a text, shown as it came.
export function figure(v: unknown): string {
  if (typeof v === "number" && Number.isFinite(v)) return String(v);
  return typeof v === "string" ? v : "";
}

export type Package = { id: string; version: unknown; name: string; amount_minor: unknown; credits: unknown };
export type LedgerEntry = { id: string; kind: unknown; balance_delta: unknown };
export type Order = { id: string; credit_state: string; payment_state: string; code_url: string };

const items = (reply: unknown) => arr(field(reply, "items")).filter(isObj);

export const readPackages = (reply: unknown): Package[] =>
  items(reply).map((p) => ({
    id: figure(p.id),
    version: p.version ?? null,
    name: str(p.name),
    amount_minor: p.amount_minor,
    credits: p.credits,
  }));

export const readLedger = (reply: unknown): LedgerEntry[] =>
  items(reply).map((e) => ({ id: figure(e.id), kind: e.kind, balance_delta: e.balance_delta }));

export function readOrder(reply: unknown, previous?: Order): Order {
  return {
    id: str(field(reply, "id")) || previous?.id || "",
    credit_state: str(field(reply, "credit_state")),
    payment_state: str(field(reply, "payment_state")),
    code_url: str(field(reply, "code_url")),
  };
}

export const orderOpen = (o: Order | null) => o !== null && o.credit_state !== "credited" && o.payment_state !== "closed";

export const packageLabel = (p: Package) =>
  p.name + " · ¥" + priceText(p.amount_minor) + " / " + (figure(p.credits) || "—") + " 积分";

export const rechargeStorageKey = (p: Pick<Package, "id" | "version">) =>
  "orlendo-recharge-" + p.id + "-" + figure(p.version);
