// Default texts of the two answer-requirement editors and what they show.
import { arr, at, field, str } from "../lib/read";

export const defaultInterviewInstructions = [
  "第一段直接给出能自然说出口的回答，一到三句，先回答问题，再给必要依据，不加标题或寒暄。",
  "需要展开时，在“## 继续说”下面给二到四个短要点，每点用加粗关键词开头，再接能直接口述的内容。简单问题只给第一段。",
  "技术问题说清原理和被问到的取舍，方案问题说清约束、选择与验证。追问直接接续实际对话，避免重复开场。",
  "经历问题只用我实际提供的信息，按背景、任务、行动、结果组织，不虚构经历、数字或成果。",
  "关键事实缺失时，在“## 需要确认”下面给一句具体的澄清问题。助手给出的建议不代表我已经说过。",
].join("\n");

export const defaultScreenshotRequirement = [
  "按截图顺序合并完整题目，直接给出完整答案。",
  "选择题只写题号和正确选项，填空题只写题号和填空内容。",
  "编程题只给符合所选语言和提交格式的完整代码。",
  "简答题只写作答内容；题目明确要求的证明或过程属于答案。",
  "AI 编程题只给题目要求提交的提示词或任务产物。",
  "省略思路讲解、复杂度、边界分析、示例推演、寒暄和总结。",
  "截图缺失或模糊到无法作答时，只指出需要补充的具体内容。",
].join("\n");

// What earlier versions stored as the default.
export const previousScreenshotRequirement = [
  "按截图顺序阅读完整题目，合并多张截图中的题干、选项、示例和限制条件。",
  "选择题按题号给出答案与简短理由，区分单选和多选。",
  "算法题先说明核心思路，再给出符合所选语言和提交格式的代码，补充复杂度与边界情况。",
  "看不清或缺少条件时明确指出需要补充的截图，不猜测题意。",
  "使用中文，回答直接、清晰，优先展示解答。",
].join("\n");

export function shownScreenshotRequirement(stored: unknown): string {
  const text = str(stored).trim();
  if (text === "" || text.replace(/\r\n/g, "\n") === previousScreenshotRequirement) return defaultScreenshotRequirement;
  return text;
}

export function shownInterviewInstructions(config: unknown): string {
  const active = str(at(config, "recording.listen_active_prompt_id"));
  if (active !== "") {
    const preset = arr(at(config, "prompts.custom")).find((p) => str(field(p, "id")) === active);
    if (preset !== undefined) return str(field(preset, "text"));
  }
  const prompt = str(at(config, "recording.listen_answer_prompt"));
  return prompt !== "" ? prompt : defaultInterviewInstructions;
}

export type AnswerMode = "auto" | "realtime" | "accurate";

export function answerMode(config: unknown): AnswerMode {
  if (at(config, "recording.listen_accurate") === true) return "accurate";
  return at(config, "recording.listen_auto_answer") === true ? "auto" : "realtime";
}
