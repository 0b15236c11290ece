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
// pages' CJK faces (the document starts them): text laid out while they load
// would be laid out in a stand-in face first. The desktop's face joins the
// font stacks (.cjk-ready) only after them, for text they do not hold;
// resolved earlier it maps pages of its 20 MB files for nothing.
const faces = (
  document.fonts
    ? Promise.all(["400 12px", "700 12px"].map((font) => document.fonts.load(`${font} "Orlendo CJK"`, "设")))
    : Promise.resolve()
)
  .catch(() => undefined)
  .then(() => document.documentElement.classList.add("cjk-ready"));
const page = ownPage(view);
Promise.all([page?.load(), faces]).then(mount, mount);
