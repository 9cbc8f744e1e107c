import { useLayoutEffect } from 'react';
import type { RefObject } from 'react';
import { FOCUSABLE, focusables } from './focusables';

// While a dialog is open the page behind it is inert: no focus, keys or clicks reach it, so a Tab
// or a keystroke can never act on another record. The dialog sits inside the page's tree, so every
// sibling of the dialog and of each of its ancestors is marked, including siblings that appear
// later (a list that finishes loading behind it). The focus moves to the dialog's first field and,
// when it closes, back to the control that opened it.

// The first field of the dialog, else its first button other than the close cross.
function firstStop(root: HTMLElement, closeSelector: string): HTMLElement | null {
  const all = focusables(root);
  return (
    all.find((e) => e.matches('input, select, textarea')) ??
    all.find((e) => !e.matches(closeSelector)) ??
    all[0] ??
    null
  );
}

// The control a pointer pressed last: some widgets keep the focus off their items on a press (a
// calendar entry), so a dialog they open learns its opener from here.
let pressed: HTMLElement | null = null;
if (typeof document !== 'undefined') {
  document.addEventListener(
    'pointerdown',
    (event) => {
      pressed = event.target instanceof Element ? event.target.closest<HTMLElement>(FOCUSABLE) : null;
    },
    true,
  );
}

function openerOf(): HTMLElement | null {
  const active = document.activeElement;
  if (active instanceof HTMLElement && active !== document.body) return active;
  return pressed && pressed.isConnected ? pressed : null;
}

export function useDialogLayer(dialog: RefObject<HTMLElement>, { overlay, closeSelector }: { overlay: RefObject<HTMLElement>; closeSelector: string }) {
  useLayoutEffect(() => {
    const box = dialog.current;
    const layer = overlay.current;
    if (!box || !layer) return;
    const opener = openerOf();

    const marked = new Set<Element>();
    const mark = (element: Element) => {
      if (element === layer || element.contains(layer) || element.hasAttribute('inert')) return;
      if (element instanceof HTMLScriptElement || element instanceof HTMLStyleElement) return;
      element.setAttribute('inert', '');
      marked.add(element);
    };
    const parents: Element[] = [];
    for (let node: Element | null = layer; node && node !== document.body; node = node.parentElement) {
      if (node.parentElement) parents.push(node.parentElement);
    }
    for (const parent of parents) for (const child of parent.children) mark(child);
    const watcher = new MutationObserver((changes) => {
      for (const change of changes) change.addedNodes.forEach((node) => node instanceof Element && mark(node));
    });
    for (const parent of parents) watcher.observe(parent, { childList: true });

    firstStop(box, closeSelector)?.focus();

    // Tab walks the dialog's own controls round and round.
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Tab') return;
      const stops = focusables(box);
      if (stops.length === 0) {
        event.preventDefault();
        return;
      }
      const first = stops[0];
      const last = stops[stops.length - 1];
      const active = document.activeElement;
      if (event.shiftKey && (active === first || !box.contains(active))) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (active === last || !box.contains(active))) {
        event.preventDefault();
        first.focus();
      }
    };
    document.addEventListener('keydown', onKey, true);

    return () => {
      document.removeEventListener('keydown', onKey, true);
      watcher.disconnect();
      for (const element of marked) element.removeAttribute('inert');
      if (opener && opener.isConnected && !opener.closest('[inert]')) opener.focus();
    };
  }, []);
}
