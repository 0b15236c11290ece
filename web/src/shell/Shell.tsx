import { type ComponentType, lazy, Suspense } from "react";
import { WorkspaceBar } from "../bar/WorkspaceBar";
import { UpdateChecker } from "../update/UpdateChecker";
import { PAGE_MODULES } from "./views";

type PageModule = { default: ComponentType };
const modules = import.meta.glob<PageModule>(["/src/pages/*Page.tsx", "/src/prefs/PrefsPage.tsx"]);

export interface OwnPage {
  // Fetches the module once; later calls share the first fetch.
  load(): Promise<PageModule>;
  Page: ComponentType;
}

const pages = new Map<string, OwnPage>();

function makePage(importer: () => Promise<PageModule>): OwnPage {
  let loaded: ComponentType | null = null;
  let pending: Promise<PageModule> | null = null;
  const load = () =>
    (pending ??= importer().then((m) => {
      loaded = m.default;
      return m;
    }));
  const Lazy = lazy(load);
  // Once the module is here the page renders at once: a boundary that showed
  // its fallback would hold the page back for a moment before revealing it.
  const Page = () => {
    const Loaded = loaded;
    return Loaded ? <Loaded /> : <Lazy />;
  };
  return { load, Page };
}

// The page module of a view, or null for the views the bar page serves.
export function ownPage(view: string | null): OwnPage | null {
  if (view === null || !Object.hasOwn(PAGE_MODULES, view)) return null;
  let page = pages.get(view);
  if (!page) {
    const importer = modules[PAGE_MODULES[view]];
    if (!importer) throw new Error("no page module " + PAGE_MODULES[view]);
    page = makePage(importer);
    pages.set(view, page);
  }
  return page;
}

// The page of a window label; no label and unknown labels show the bar.
export function Shell({ view }: { view: string | null }) {
  const own = ownPage(view);
  const checker = view === null || view === "bar" || view === "prefs";
  return (
    <>
      <Suspense fallback={null}>{own ? <own.Page /> : <WorkspaceBar />}</Suspense>
      {checker && <UpdateChecker auto />}
    </>
  );
}
