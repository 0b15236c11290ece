import "@fontsource-variable/outfit";
import "@fontsource-variable/manrope";
import "./index.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { currentView } from "./bridge";
import { askModeEarly } from "./prefs/load";
import { ownPage, Shell } from "./shell/Shell";
import { startTheme } from "./shell/theme";

const view = currentView();
if (view === "prefs") askModeEarly();
startTheme();
const root = createRoot(document.getElementById("root")!);
const mount = () =>
  root.render(
    <StrictMode>
      <Shell view={view} />
    </StrictMode>,
  );
// The view's own module is already on its way (the document preloads it);
// mounting once it is here shows the page in the first render. So are the
// pages' CJK faces (the document starts them): a face still loading is stood
// in for by the next one of its stack, the system's, and laying the text out
// in that one would map the pages of its 20 MB files that the view then
// never draws from.
const faces = (
  document.fonts
    ? Promise.all(["400 12px", "700 12px"].map((font) => document.fonts.load(`${font} "Orlendo CJK"`, "设")))
    : Promise.resolve()
)
  .catch(() => undefined)
  .then(() => document.documentElement.classList.add("cjk-ready"));
const page = ownPage(view);
Promise.all([page?.load(), faces]).then(mount, mount);
