import "@fontsource-variable/outfit";
import "@fontsource-variable/manrope";
import "@fontsource-variable/noto-sans-sc";
import "./index.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { currentView } from "./bridge";
import { Shell } from "./shell/Shell";
import { startTheme } from "./shell/theme";

startTheme();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Shell view={currentView()} />
  </StrictMode>,
);
