// The preferences window; its sections come with the settings work.
export default function PrefsPage() {
  return (
    <main className="glass-stage h-full">
      <div className="glass-surface flex h-full items-center justify-center text-sm text-[var(--muted)]">设置</div>
    </main>
  );
}
