import { lazy, type ReactElement, Suspense } from "react";
import { WorkspaceBar } from "../bar/WorkspaceBar";
import { UpdateChecker } from "../update/UpdateChecker";

const AlertPage = lazy(() => import("../pages/AlertPage"));
const PalettePage = lazy(() => import("../pages/PalettePage"));
const PickerPage = lazy(() => import("../pages/PickerPage"));
const PrefsPage = lazy(() => import("../prefs/PrefsPage"));
const RegionPage = lazy(() => import("../pages/RegionPage"));

const OWN_PAGES: Record<string, () => ReactElement> = {
  alert: () => <AlertPage />,
  palette: () => <PalettePage />,
  picker: () => <PickerPage />,
  prefs: () => <PrefsPage />,
  region: () => <RegionPage />,
};

// The page of a window label; no label and unknown labels show the bar.
export function Shell({ view }: { view: string | null }) {
  const own = view !== null && Object.hasOwn(OWN_PAGES, view) ? OWN_PAGES[view] : null;
  const checker = view === null || view === "bar" || view === "prefs";
  return (
    <>
      <Suspense fallback={null}>{own ? own() : <WorkspaceBar />}</Suspense>
      {checker && <UpdateChecker auto />}
    </>
  );
}
