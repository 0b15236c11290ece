import type { ReactNode } from "react";

// The record every settings section is handed.
export type PrefsData = {
  status: unknown;
  config: unknown;
  selected: unknown;
  section: string;
  setConfig: (config: unknown) => void;
};

export function SettingsRow({ label, sub, children }: { label: string; sub?: string; children?: ReactNode }) {
  return (
    <div className="settings-row prefs-row">
      <div className="prefs-row-text">
        <div className="row-label">{label}</div>
        {sub && <div className="row-desc">{sub}</div>}
      </div>
      {children && <div className="row-controls">{children}</div>}
    </div>
  );
}

export function ToggleSwitch({
  checked,
  label,
  disabled = false,
  onChange,
}: {
  checked: boolean;
  label: string;
  disabled?: boolean;
  onChange: (next: boolean) => void;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      className={"toggle-switch" + (checked ? " is-on" : "")}
      onClick={(e) => {
        e.stopPropagation();
        onChange(!checked);
      }}
    >
      <span className="toggle-knob" />
    </button>
  );
}

export const Notice = ({ text }: { text: string }) =>
  text ? (
    <p className="prefs-notice" role="status">
      {text}
    </p>
  ) : null;

export const ErrorLine = ({ text }: { text: string }) =>
  text ? (
    <p className="prefs-error" role="alert">
      {text}
    </p>
  ) : null;
