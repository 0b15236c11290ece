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
// mounting once it is here shows the page in the first render.
const page = ownPage(view);
if (page) page.load().then(mount, mount);
else mount();
