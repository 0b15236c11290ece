import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
import { App } from "./App";
import { currentView } from "./bridge";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App view={currentView()} />
  </StrictMode>,
);
