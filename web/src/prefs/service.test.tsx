import { fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { installShell, settle } from "../test/mockShell";
import { pickText, pullText, readOverview, sizeText, stateText } from "./service";
import { ServiceSection } from "./ServiceSection";

afterEach(() => {
  delete window.__ORLENDO__;
});

const text = () => document.body.textContent ?? "";

type Over = Record<string, unknown>;
const ollamaOff = { used: true, base_url: "http://127.0.0.1:11434", set_by: "default", editable: true, found: false, message: "Couldn't connect to server", models: [] };
const ollamaOn = {
  ...ollamaOff,
  found: true,
  message: "",
  models: [
    { name: "llava:7b", size: 4_700_000_000, vision: true },
    { name: "qwen2.5:3b", size: 1_900_000_000, vision: false },
  ],
};
const voice = {
  recognizer: "pocketsphinx",
  set_by: "default",
  editable: true,
  language: "en-US",
  key: null,
  failure: null,
  whisper: { cli: null, folder: "/data/service/whisper", models: [], model: "" },
};
const ollamaUpstream = (state: string, models: string[], message = "") => ({
  id: "auto-ollama",
  kind: "ollama",
  label: "Ollama",
  base_url: "http://127.0.0.1:11434",
  set_by: "default",
  removable: false,
  key: null,
  state,
  message,
  models,
});

function overview(over: Over = {}): Over {
  return {
    problems: [],
    upstreams_named: false,
    upstreams: [ollamaUpstream("not_found", [], "Couldn't connect to server")],
    models: [],
    picks: { written: null, interview: null },
    ollama: ollamaOff,
    voice,
    store_models: [],
    ...over,
  };
}

describe("readers and texts", () => {
  it.each([
    [{ state: "answering", models: ["a", "b"] }, "可用 · 2 个模型"],
    [{ state: "answering", models: [] }, "可用 · 暂无模型"],
    [{ state: "no_key", models: [] }, "没有密钥"],
    [{ state: "failing", message: "Incorrect API key provided", models: [] }, "无法使用：Incorrect API key provided"],
    [{ state: "not_found", message: "refused", models: [] }, "未找到：refused"],
  ])("an upstream %j reads %j", (u, line) => expect(stateText({ ...readOverview({ upstreams: [u] }).upstreams[0] })).toBe(line));

  it("reads picks, sizes and progress", () => {
    expect(pickText("written", null)).toBe("截图解答：暂无可用模型");
    expect(pickText("written", { model: "m", readsImages: false })).toBe("截图解答：m（没有能读截图的模型，只按文字回答）");
    expect(pickText("interview", { model: "m", readsImages: false })).toBe("语音回答：m");
    expect([sizeText(4_700_000_000), sizeText(850_000_000), sizeText(2_000), sizeText(0)]).toEqual(["4.7 GB", "850 MB", "2 KB", "0 KB"]);
    expect(pullText({ name: "qwen2.5vl:3b", status: "pulling x", completed: 1_200_000_000, total: 3_200_000_000, permille: 375 })).toBe(
      "正在下载 qwen2.5vl:3b：1.2 GB / 3.2 GB（37%）",
    );
    // A bad payload reads as nothing, never a crash.
    expect(readOverview("junk").upstreams).toEqual([]);
  });
});

describe("模型与语音 section", () => {
  it("without Ollama: says so in one line that names the README's section, and offers no pull", async () => {
    installShell({ service_settings_get: overview() });
    render(<ServiceSection />);
    await settle();
    expect(text()).toContain("未找到 Ollama：请安装并启动它，方法见 README 中“Giving the service a model”一节。");
    expect(text()).toContain("自动选择 · 截图解答：暂无可用模型");
    expect((screen.getByRole("textbox", { name: "下载模型" }) as HTMLInputElement).disabled).toBe(true);
    expect(screen.queryByLabelText("推荐模型")).toBeNull();
    expect(text()).toContain("未找到：Couldn't connect to server");
  });

  it("with Ollama: its models with sizes and image reading, the picks, and the two suggested names to pull", async () => {
    const found = overview({
      upstreams: [ollamaUpstream("answering", ["llava:7b", "qwen2.5:3b"])],
      models: [
        { id: "llava:7b", vision: true, marked: false, upstream: "Ollama" },
        { id: "qwen2.5:3b", vision: false, marked: false, upstream: "Ollama" },
      ],
      picks: { written: { model: "llava:7b", reads_images: true }, interview: { model: "llava:7b", reads_images: true } },
      ollama: ollamaOn,
    });
    const shell = installShell({
      service_settings_get: found,
      service_model_pull: () => new Promise(() => {}),
      service_settings_change: found,
    });
    render(<ServiceSection />);
    await settle();
    const installed = within(screen.getByRole("list", { name: "Ollama 已装模型" }));
    expect(installed.getByText("4.7 GB")).toBeTruthy();
    expect(installed.getByText("1.9 GB")).toBeTruthy();
    expect(installed.getAllByText("读截图")).toHaveLength(1);
    expect(text()).toContain("自动选择 · 截图解答：llava:7b（读截图）");
    expect(text()).toContain("可用 · 2 个模型");
    // A model the catalogue does not know can be marked by the user.
    fireEvent.click(screen.getByRole("button", { name: "标为能读截图" }));
    await settle();
    expect(shell.called("service_settings_change")[0].args.change).toEqual({ action: "mark_vision", model: "qwen2.5:3b", vision: true });

    const suggested = within(screen.getByLabelText("推荐模型")).getAllByRole("button");
    expect(suggested.map((b) => b.textContent)).toEqual(["qwen2.5vl:3b · 能读截图，约 3.2 GB", "qwen2.5:3b · 只答文字，约 1.9 GB"]);
    fireEvent.click(suggested[0]);
    await settle();
    expect(shell.called("service_model_pull")[0].args).toEqual({ name: "qwen2.5vl:3b" });
  });

  it("a pull in progress: Ollama's own progress, never going back, a cancel, and errors shown as such", async () => {
    let settlePull: { resolve: (v: unknown) => void; reject: (e: unknown) => void } = { resolve: () => {}, reject: () => {} };
    const shell = installShell({
      service_settings_get: overview({ ollama: ollamaOn }),
      service_model_pull: () => new Promise((resolve, reject) => (settlePull = { resolve, reject })),
      service_model_cancel: null,
    });
    render(<ServiceSection />);
    await settle();
    fireEvent.input(screen.getByRole("textbox", { name: "下载模型" }), { target: { value: "  qwen2.5vl:3b " } });
    fireEvent.click(screen.getByRole("button", { name: "下载" }));
    await settle();
    expect(shell.called("service_model_pull")[0].args).toEqual({ name: "qwen2.5vl:3b" });
    await shell.emit("service:pull", { name: "qwen2.5vl:3b", status: "pulling aaa", completed: 1_200_000_000, total: 3_200_000_000, permille: 375 });
    expect(text()).toContain("正在下载 qwen2.5vl:3b：1.2 GB / 3.2 GB（37%）");
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("37");
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    await settle();
    expect(shell.called("service_model_cancel")).toHaveLength(1);
    settlePull.reject("已取消");
    await settle();
    expect(text()).toContain("已取消下载 qwen2.5vl:3b。");
    expect(screen.queryByRole("progressbar")).toBeNull();

    fireEvent.click(within(screen.getByLabelText("推荐模型")).getAllByRole("button")[1]);
    await settle();
    settlePull.reject("拉取失败：pull model manifest: file does not exist");
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("拉取失败：pull model manifest: file does not exist");

    fireEvent.click(within(screen.getByLabelText("推荐模型")).getAllByRole("button")[1]);
    await settle();
    settlePull.resolve(overview({ ollama: { ...ollamaOn, models: [...ollamaOn.models, { name: "qwen2.5:3b-new", size: 1, vision: false }] } }));
    await settle();
    expect(text()).toContain("qwen2.5:3b 已下载，可以用来回答了。");
    expect(text()).toContain("qwen2.5:3b-new");
  });

  it("a key: tested before it is kept, the provider's words when it fails, only its last four when it passes", async () => {
    let pass = false;
    const kept = overview({
      upstreams: [
        ollamaUpstream("not_found", []),
        { id: "openai", kind: "openai", label: "OpenAI", base_url: "", set_by: "section", removable: true, key: "••••1234", state: "answering", message: "", models: ["gpt-4o"] },
      ],
    });
    const shell = installShell({
      service_settings_get: overview(),
      service_settings_change: ({ change }: { change: { action: string } }) => {
        if (change.action === "remove_provider") return overview();
        return pass ? kept : Promise.reject("测试未通过：Incorrect API key provided");
      },
    });
    render(<ServiceSection />);
    await settle();
    const key = screen.getByLabelText("密钥") as HTMLInputElement;
    fireEvent.input(key, { target: { value: "sk-wrong" } });
    fireEvent.click(screen.getByRole("button", { name: "测试并保存" }));
    await settle();
    expect(shell.called("service_settings_change")[0].args.change).toEqual({ action: "add_provider", kind: "openai", key: "sk-wrong" });
    expect(screen.getByRole("alert").textContent).toBe("测试未通过：Incorrect API key provided");
    expect(key.value).toBe("sk-wrong");

    pass = true;
    fireEvent.input(key, { target: { value: "sk-right-1234" } });
    fireEvent.click(screen.getByRole("button", { name: "测试并保存" }));
    await settle();
    expect(text()).toContain("测试通过，已保存。");
    expect(text()).toContain("密钥 ••••1234");
    expect(text()).not.toContain("sk-right-1234");
    expect(key.value).toBe("");

    // A compatible address with its model names.
    fireEvent.change(screen.getByLabelText("模型服务商"), { target: { value: "compatible" } });
    fireEvent.input(screen.getByRole("textbox", { name: "地址" }), { target: { value: "http://127.0.0.1:8000/v1" } });
    fireEvent.input(screen.getByRole("textbox", { name: /模型名称/ }), { target: { value: "a-model， b-model" } });
    fireEvent.click(screen.getByRole("button", { name: "测试并保存" }));
    await settle();
    expect(shell.called("service_settings_change")[2].args.change).toEqual({
      action: "add_provider",
      kind: "compatible",
      key: "",
      base_url: "http://127.0.0.1:8000/v1",
      models: ["a-model", "b-model"],
    });
    fireEvent.click(screen.getByRole("button", { name: "移除" }));
    await settle();
    expect(shell.called("service_settings_change")[3].args.change).toEqual({ action: "remove_provider", id: "openai" });
  });

  it("the voice: PocketSphinx told honestly, Whisper offered once found, keys for the online ones, service.toml's choice read-only", async () => {
    const shell = installShell({
      service_settings_get: overview({ store_models: ["ggml-base.bin"] }),
      service_settings_change: ({ change }: { change: { action: string } }) =>
        change.action === "add_whisper_model"
          ? overview({ voice: { ...voice, whisper: { ...voice.whisper, cli: "/usr/bin/whisper-cli", models: ["ggml-base.bin"] } } })
          : overview({ voice: { ...voice, recognizer: "whisper", set_by: "section" } }),
    });
    const { unmount } = render(<ServiceSection />);
    await settle();
    expect(text()).toContain("离线，只识别英语，且较粗：在 espeak-ng 的英语语音上约 4 成的词识别正确。");
    const whisper = screen.getByRole("radio", { name: /本机 Whisper/ }) as HTMLInputElement;
    expect(whisper.disabled).toBe(true);
    expect(text()).toContain("请把 whisper-cli 放进 /data/service/whisper/bin 或 PATH");
    // The user's own store has a model: it comes over on request.
    fireEvent.click(screen.getByRole("button", { name: "从语音模型库复制 ggml-base.bin" }));
    await settle();
    expect(shell.called("service_settings_change")[0].args.change).toEqual({ action: "add_whisper_model", model: "ggml-base.bin" });
    expect((screen.getByRole("radio", { name: /本机 Whisper/ }) as HTMLInputElement).disabled).toBe(false);
    fireEvent.click(screen.getByRole("radio", { name: /本机 Whisper/ }));
    fireEvent.click(screen.getByRole("button", { name: "测试并使用" }));
    await settle();
    expect(shell.called("service_settings_change")[1].args.change).toEqual({ action: "voice", recognizer: "whisper", whisper_model: "ggml-base.bin" });
    expect(text()).toContain("正在进行的听音用原来的识别方式直到结束。");

    // Deepgram wants its key before it can be tried.
    fireEvent.click(screen.getByRole("radio", { name: /Deepgram/ }));
    const use = screen.getByRole("button", { name: "测试并使用" }) as HTMLButtonElement;
    expect(use.disabled).toBe(true);
    fireEvent.input(screen.getByLabelText("Deepgram 密钥"), { target: { value: "dg" } });
    fireEvent.input(screen.getByRole("textbox", { name: "语言" }), { target: { value: "zh" } });
    fireEvent.click(use);
    await settle();
    expect(shell.called("service_settings_change")[2].args.change).toEqual({ action: "voice", recognizer: "deepgram", key: "dg", language: "zh" });
    unmount();

    installShell({ service_settings_get: overview({ voice: { ...voice, recognizer: "volcengine", set_by: "service.toml", editable: false } }) });
    render(<ServiceSection />);
    await settle();
    expect(text()).toContain("语音识别由 service.toml 设置。");
    expect(screen.queryByRole("button", { name: "测试并使用" })).toBeNull();
    expect((screen.getByRole("radio", { name: /PocketSphinx/ }) as HTMLInputElement).disabled).toBe(true);
  });

  it("names a file that did not load and marks service.toml's upstreams as its own", async () => {
    installShell({
      service_settings_get: overview({
        problems: [{ file: "service.toml", reason: "service.toml line 3: base_url must be a text" }],
        upstreams_named: true,
        upstreams: [{ id: "service-toml-1", kind: "compatible", label: "兼容接口", base_url: "http://10.0.0.2/v1", set_by: "service.toml", removable: false, key: null, state: "answering", message: "", models: ["team"] }],
        ollama: { used: false },
      }),
    });
    render(<ServiceSection />);
    await settle();
    expect(screen.getAllByRole("alert")[0].textContent).toBe("service.toml 未能读取，服务暂不使用其中的设置：service.toml line 3: base_url must be a text");
    expect(text()).toContain("由 service.toml 设置");
    expect(screen.queryByRole("button", { name: "移除" })).toBeNull();
    expect(text()).toContain("service.toml 指定了上游，没有使用本机 Ollama。");
  });
});
