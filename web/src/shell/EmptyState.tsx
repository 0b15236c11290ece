import type { ReactNode } from "react";

export function EmptyState({ icon, title, description }: { icon: ReactNode; title: string; description: string }) {
  return (
    <div className="empty-state">
      <div className="empty-head">
        <div className="empty-icon">{icon}</div>
        <div className="empty-title">{title}</div>
        <p className="empty-desc">{description}</p>
      </div>
    </div>
  );
}
