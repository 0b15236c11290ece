import { type FormEvent, useCallback, useEffect, useRef, useState } from "react";
import { platformLogin, platformPublic, platformResume, serviceSettingsStatus } from "../commands";
import { failureText, field, str } from "../lib/read";

type View = "login" | "register" | "reset";

const HEADINGS: Record<View, [string, string]> = {
  login: ["欢迎回来", "登录 Orlendo，继续你的工作。"],
  register: ["创建账号", "注册后即可进入 Orlendo。"],
  reset: ["找回密码", "使用注册邮箱重置密码。"],
};

const failed = (e: unknown) => failureText(e, "操作失败，请重试。");

// Where the program's own service writes a reset code when it mails none;
// nothing for a service that mails it.
async function resetCodesFile(): Promise<string> {
  try {
    return str(field(await serviceSettingsStatus(), "reset_codes"));
  } catch {
    return "";
  }
}

// Sign-in, registration and password reset; the stored session is tried first.
export function AccountScreen() {
  const [view, setViewState] = useState<View>("login");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [code, setCode] = useState("");
  const [resetRequested, setResetRequested] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const [checking, setChecking] = useState(true);
  const [resumeFailed, setResumeFailed] = useState(false);
  const [message, setMessage] = useState("");
  const inFlight = useRef(false);
  const alive = useRef(true);

  const resume = useCallback(() => {
    setChecking(true);
    setMessage("");
    platformResume()
      .then(
        () => alive.current && setResumeFailed(false),
        (e: unknown) => {
          if (!alive.current) return;
          setResumeFailed(true);
          setMessage(failed(e));
        },
      )
      .finally(() => alive.current && setChecking(false));
  }, []);

  useEffect(() => {
    alive.current = true;
    resume();
    return () => {
      alive.current = false;
    };
  }, [resume]);

  const setView = (next: View) => {
    setViewState(next);
    setPassword("");
    setConfirmation("");
    setCode("");
    setResetRequested(false);
    setMessage("");
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (inFlight.current) return;
    if (view === "register" && password !== confirmation) {
      setMessage("两次输入的密码不一致");
      return;
    }
    inFlight.current = true;
    setSubmitting(true);
    setMessage("");
    const mail = email.trim();
    try {
      if (view === "reset") {
        if (!resetRequested) {
          await platformPublic("request_reset", { email: mail });
          const file = await resetCodesFile();
          setResetRequested(true);
          setMessage(
            file
              ? "若邮箱已注册，重置码已写入本机文件 " + file + "。请在 15 分钟内使用。"
              : "若邮箱已注册，重置码将发送至邮箱。请在 15 分钟内使用。",
          );
        } else {
          await platformPublic("reset", { token: code.trim(), new_password: password });
          setView("login");
          setMessage("密码已更新，请登录");
        }
        return;
      }
      if (view === "register") {
        await platformPublic("register", { email: mail, password });
        setViewState("login");
      }
      await platformLogin(mail, password);
      if (alive.current) setPassword("");
    } catch (error) {
      if (alive.current) setMessage(failed(error));
    } finally {
      inFlight.current = false;
      if (alive.current) setSubmitting(false);
    }
  };

  const newPassword = view !== "login";
  const showPassword = view !== "reset" || resetRequested;
  let submitLabel = "登录";
  if (view === "register") submitLabel = "创建账号并进入";
  else if (view === "reset") submitLabel = resetRequested ? "更新密码" : "发送重置码";

  return (
    <main className="account-welcome">
      <aside className="account-intro">
        <div className="account-wordmark">
          <img src="/orlendo-icon.png" width={40} height={40} alt="" />
          Orlendo
        </div>
        <div className="account-intro-body">
          <h1>让思路继续。</h1>
          <p>
            从眼前的画面、正在进行的对话，
            <br />
            到你的下一个问题。
          </p>
        </div>
        <p className="account-intro-foot">截图提问 · 语音转写 · AI 问答</p>
      </aside>
      <section className="account-entry" aria-label="Orlendo 账号">
        {checking ? (
          <div className="account-check" role="status">
            <span className="account-spinner" aria-hidden="true" />
            正在连接你的账号…
          </div>
        ) : (
          <div className="account-form-wrap">
            <h2>{HEADINGS[view][0]}</h2>
            <p className="account-subtitle">{HEADINGS[view][1]}</p>
            <form className="account-form" onSubmit={(e) => void submit(e)}>
              <label>
                邮箱
                <input
                  type="email"
                  name="email"
                  autoComplete="username"
                  placeholder="name@example.com"
                  maxLength={254}
                  required
                  disabled={submitting}
                  value={email}
                  onChange={(e) => setEmail(e.target.value)}
                />
              </label>
              {showPassword && (
                <label>
                  {view === "reset" ? "新密码" : "密码"}
                  <input
                    type="password"
                    name="password"
                    autoComplete={newPassword ? "new-password" : "current-password"}
                    placeholder={newPassword ? "至少 12 位" : "输入密码"}
                    minLength={newPassword ? 12 : undefined}
                    maxLength={128}
                    required
                    disabled={submitting}
                    value={password}
                    onChange={(e) => setPassword(e.target.value)}
                  />
                </label>
              )}
              {view === "register" && (
                <label>
                  确认密码
                  <input
                    type="password"
                    name="confirmation"
                    autoComplete="new-password"
                    placeholder="再次输入密码"
                    maxLength={128}
                    required
                    disabled={submitting}
                    value={confirmation}
                    onChange={(e) => setConfirmation(e.target.value)}
                  />
                </label>
              )}
              {view === "reset" && resetRequested && (
                <label>
                  邮件重置码
                  <input
                    name="reset-code"
                    autoComplete="one-time-code"
                    maxLength={128}
                    required
                    disabled={submitting}
                    value={code}
                    onChange={(e) => setCode(e.target.value)}
                  />
                </label>
              )}
              {view === "login" && (
                <button
                  type="button"
                  className="account-text-button account-forgot"
                  disabled={submitting}
                  onClick={() => setView("reset")}
                >
                  忘记密码？
                </button>
              )}
              {message && (
                <p className="account-message" role="status">
                  {message}
                </p>
              )}
              <button type="submit" className="account-submit" disabled={submitting}>
                {submitting ? "请稍候…" : submitLabel}
              </button>
            </form>
            {resumeFailed && (
              <button type="button" className="account-text-button account-reconnect" disabled={submitting} onClick={resume}>
                重新连接已有账号
              </button>
            )}
            <p className="account-switch">
              {view === "login" && "还没有账号？"}
              {view === "register" && "已有账号？"}
              <button
                type="button"
                className="account-text-button"
                disabled={submitting}
                onClick={() => setView(view === "login" ? "register" : "login")}
              >
                {view === "login" ? "注册" : "返回登录"}
              </button>
            </p>
          </div>
        )}
      </section>
    </main>
  );
}
