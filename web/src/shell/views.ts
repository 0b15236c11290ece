// The pages that ship as modules of their own, by view. The page document
// starts fetching its view's module before the main script runs (the build
// writes the preload), and the shell renders the page once it is here.
export const PAGE_MODULES: Readonly<Record<string, string>> = {
  alert: "/src/pages/AlertPage.tsx",
  palette: "/src/pages/PalettePage.tsx",
  picker: "/src/pages/PickerPage.tsx",
  prefs: "/src/prefs/PrefsPage.tsx",
  region: "/src/pages/RegionPage.tsx",
};
