import type { ReactElement } from "react";

// One page document for every window; the label picks the view.
const views: Record<string, () => ReactElement> = {
  bar: () => <Placeholder title="Orlendo" />,
  alert: () => <Placeholder title="提醒" />,
  prefs: () => <Placeholder title="设置" />,
  palette: () => <Placeholder title="预设" />,
  picker: () => <Placeholder title="选择窗口" />,
  region: () => <Placeholder title="选择区域" />,
};

function Placeholder({ title }: { title: string }) {
  return (
    <main className="flex h-full items-center gap-3 bg-surface px-4 text-white">
      <img src="/orlendo-icon.png" alt="" className="h-8 w-8 rounded-lg" />
      <span className="font-semibold tracking-wide">{title}</span>
      <span className="ml-auto h-3 w-3 rounded-full bg-accent" />
    </main>
  );
}

export function App({ view }: { view: string }) {
  const View = views[view];
  return View ? <View /> : <Placeholder title={view} />;
}
