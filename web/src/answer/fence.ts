// The code of an answer that is exactly one fenced code block, else the answer.
export function stripSingleFence(answer: string): string {
  const text = answer.trim();
  const open = /^(`{3,}|~{3,})[^\n]*\n/.exec(text);
  if (!open) return answer;
  const fence = open[1];
  if (fence[0] === "`" && open[0].slice(fence.length).includes("`")) return answer;
  const closing = "\n" + fence;
  if (!text.endsWith(closing) || text.length < open[0].length + fence.length) return answer;
  const code = text.slice(open[0].length, text.length - closing.length);
  const fenceLine = new RegExp("^" + fence.replace(/[~`]/g, "\\$&") + "[ \\t]*$", "m");
  return fenceLine.test(code) ? answer : code;
}
