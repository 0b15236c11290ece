import { Cpu, Keyboard, KeyRound, Mic, MessageSquareText, Shield } from "lucide-react";
import { type ComponentType, useCallback, useEffect, useRef, useState } from "react";
import { setWindowTitle } from "../bridge";
import { configGet, keystoreStatus, modelGetSelected, serviceSettingsStatus, windowReturnToWorkspace } from "../commands";
import { onEvent } from "../hooks/onEvent";
import { AccountScreen } from "./AccountScreen";
import { AccountSection } from "./AccountSection";
import type { PrefsData } from "./controls";
import { HotkeysSection, SideButtonPanel } from "./HotkeySettings";
import {
  modeAnswer,
  type PrefsMode,
  readMode,
  sectionForRequest,
  type SettingsSection,
  settledMode,
  WINDOW_TITLES,
  withTimeout,
} from "./load";
import { ServiceSection } from "./ServiceSection";
import { OpacityPanel, PrivacyPanel, ResetDialog, ScreenshotSection, VoiceSection } from "./SettingsSections";
import { field } from "../lib/read";

const SECTIONS: [SettingsSection, string, ComponentType<{ size?: number; "aria-hidden"?: boolean }>][] = [
  ["models", "账号与积分", KeyRound],
  ["service", "模型与语音", Cpu],
  ["voice", "语音识别", Mic],
  ["presets", "截图识别", MessageSquareText],
  ["privacy", "窗口显示", Shield],
  ["hotkeys", "快捷键", Keyboard],
];

function SectionContent({ id, data }: { id: SettingsSection; data: PrefsData }) {
  switch (id) {
    case "models":
      return <AccountSection />;
    case "service":
      return <ServiceSection />;
    case "voice":
      return <VoiceSection data={data} />;
    case "presets":
      return <ScreenshotSection data={data} />;
    case "privacy":
      return (
        <div className="prefs-section">
          <h2 className="section-title">窗口显示</h2>
          <OpacityPanel data={data} />
          <PrivacyPanel />
        </div>
      );
    case "hotkeys":
      return (
        <>
          <HotkeysSection data={data} />
          <div className="prefs-section">
            <SideButtonPanel data={data} />
          </div>
        </>
      );
  }
}

function SettingsView({
  data,
  service,
  ready,
  returnOffered,
  returnBusy,
  returnError,
  onReturn,
}: {
  data: PrefsData;
  service: boolean;
  ready: boolean;
  returnOffered: boolean;
  returnBusy: boolean;
  returnError: string;
  onReturn: () => void;
}) {
  const [active, setActive] = useState<SettingsSection>(() => sectionForRequest(data.section, service));
  useEffect(() => setActive(sectionForRequest(data.section, service)), [data.section, service]);
  return (
    <div className="prefs-settings">
      <nav className="prefs-side" aria-label="设置分类">
        <h1 className="prefs-side-title">设置</h1>
        {SECTIONS.filter(([id]) => service || id !== "service").map(([id, label, Icon]) => (
          <button
            key={id}
            type="button"
            className={"prefs-nav" + (active === id ? " is-active" : "")}
            aria-current={active === id ? "page" : undefined}
            onClick={() => setActive(id)}
          >
            <Icon size={16} aria-hidden />
            {label}
          </button>
        ))}
        <span className="flex-1" />
        {returnOffered && (
          <>
            <button type="button" className="pill-base pill-sm tone-primary prefs-return" disabled={returnBusy} onClick={onReturn}>
              {returnBusy ? "正在打开…" : "返回工作区"}
            </button>
            {returnError && (
              <p className="prefs-error" role="alert">
                {returnError}
              </p>
            )}
          </>
        )}
        <ResetDialog setConfig={data.setConfig} />
      </nav>
      <div className="prefs-content">
        {ready ? (
          <SectionContent id={active} data={data} />
        ) : (
          <p className="prefs-notice prefs-reading" role="status">
            正在读取本机设置…
          </p>
        )}
      </div>
    </div>
  );
}

// The preferences window: sign-in while no account is ready, else the settings.
export default function PrefsPage() {
  const [mode, setMode] = useState<PrefsMode | null>(() => settledMode()?.mode ?? null);
  const [section, setSection] = useState(() => settledMode()?.section ?? "");
  const [failed, setFailed] = useState(false);
  const [loadMessage, setLoadMessage] = useState("");
  const [status, setStatus] = useState<unknown>(undefined);
  const [config, setConfig] = useState<unknown>(undefined);
  const [selected, setSelected] = useState<unknown>(undefined);
  const [returnBusy, setReturnBusy] = useState(false);
  const [returnError, setReturnError] = useState("");
  // Whether this start signs in to the program's own service, which the user gives its models here.
  const [service, setService] = useState(false);
  const generation = useRef(0);
  const returning = useRef(false);

  const load = useCallback(async () => {
    const mine = ++generation.current;
    try {
      const first = readMode(await withTimeout("prefs_mode", modeAnswer()));
      if (mine !== generation.current) return;
      setMode(first.mode);
      setSection(first.section);
      setFailed(false);
      if (first.mode === "onboarding") return;
      const [keys, cfg, sel] = await Promise.all([
        withTimeout("keystore_status", keystoreStatus()),
        withTimeout("config_get", configGet()),
        withTimeout("model_get_selected", modelGetSelected()),
      ]);
      if (mine !== generation.current) return;
      setMode(first.mode);
      setSection(first.section);
      setStatus(keys);
      setConfig(cfg);
      setSelected(sel);
      setFailed(false);
    } catch (e) {
      if (mine !== generation.current) return;
      console.error("prefs bootstrap failed:", e);
      setLoadMessage(e instanceof Error ? e.message : "");
      setFailed(true);
    }
  }, []);

  useEffect(() => {
    void load();
    return () => {
      generation.current++;
    };
  }, [load]);

  useEffect(() => {
    if (mode !== null) setWindowTitle(WINDOW_TITLES[mode]).catch(() => {});
  }, [mode]);

  useEffect(() => {
    if (mode !== "settings") return;
    let active = true;
    serviceSettingsStatus().then(
      (s) => active && setService(field(s, "personal") === true),
      () => active && setService(false),
    );
    return () => {
      active = false;
    };
  }, [mode]);

  onEvent("prefs:mode", (p) => {
    generation.current++;
    const next = readMode(p);
    setMode(next.mode);
    setSection(next.section);
    if (next.mode === "settings") void load();
  });
  onEvent("keystore:changed", (p) => setStatus(p));
  onEvent("config:changed", (p) => setConfig(p));

  const backToWorkspace = () => {
    if (returning.current) return;
    returning.current = true;
    setReturnBusy(true);
    setReturnError("");
    windowReturnToWorkspace()
      .catch(() => setReturnError("无法重新打开工作区，请重试。"))
      .finally(() => {
        returning.current = false;
        setReturnBusy(false);
      });
  };

  const ready = config !== undefined && status !== undefined;
  let body = null;
  if (failed) {
    body = (
      <div className="prefs-failed" data-orlendo-drag-region>
        <span>{loadMessage ? "加载设置失败：" + loadMessage : "Failed to load"}</span>
        <button type="button" className="pill-base pill-sm tone-outline" onClick={() => void load()}>
          Retry
        </button>
      </div>
    );
  } else if (mode === "onboarding") {
    body = <AccountScreen />;
  } else if (mode === "settings") {
    body = (
      <SettingsView
        data={{ status, config, selected, section, setConfig }}
        service={service}
        ready={ready}
        returnOffered={ready && !failed}
        returnBusy={returnBusy}
        returnError={returnError}
        onReturn={backToWorkspace}
      />
    );
  }
  return <div className="prefs-shell">{body}</div>;
}
