// What Tab stops at: the dialogs keep it inside them, the long lists walk it past their rendered rows.

export const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]';

// The controls under `root` that Tab stops at, in document order.
export function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (element) =>
      element.tabIndex >= 0 &&
      !(element as HTMLButtonElement).disabled &&
      !(element instanceof HTMLInputElement && element.type === 'hidden') &&
      element.getClientRects().length > 0,
  );
}
