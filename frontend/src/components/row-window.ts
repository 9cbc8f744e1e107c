import { useCallback, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { focusables } from './focusables';

// A long list renders only the rows in view of its scroll container (and a few beside them);
// spacer rows above and below stand in for the rest, so the scroll bar and positions stay those
// of the whole list. Rows may differ in height (a debtor with several currencies is taller):
// each rendered row's height is measured and kept, unmeasured rows count with the estimate.
// The rendered rows carry `data-row` with their index; the body holds them (a table's body, or
// the scroll container itself for a plain list). Tab and Shift+Tab walk every row, rendered or not.

const OVERSCAN_PX = 600;

function maxHeightOf(element: HTMLElement): number {
  const value = getComputedStyle(element).maxHeight;
  return value.endsWith('px') ? Number.parseFloat(value) || 0 : 0;
}

export interface RowWindow {
  start: number; // first rendered row
  end: number; // one past the last
  topSpace: number; // height of the rows above `start`
  bottomSpace: number; // height of the rows from `end` on
  containerRef: (element: HTMLElement | null) => void;
  bodyRef: (element: HTMLElement | null) => void;
}

// `firstHeight` is the view's height to assume before the container is in the page: a list that
// appears with its rows (a picker's matches) draws the right rows at once. `overscan` is how far
// beyond the view rows are rendered, in pixels: a short list needs less than a screen's worth.
export function useRowWindow(
  count: number,
  estimatedRowHeight = 49,
  { firstHeight = 800, overscan = OVERSCAN_PX }: { firstHeight?: number; overscan?: number } = {},
): RowWindow {
  const container = useRef<HTMLElement | null>(null);
  const body = useRef<HTMLElement | null>(null);
  const heights = useRef<number[]>([]);
  // The container's max-height in pixels (0: none): a container that grows with its rows up to
  // that height (a table below its loading state) then needs no second pass for the rows it gained.
  const maxHeight = useRef(0);
  const [measured, setMeasured] = useState(0);
  const [view, setView] = useState({ top: 0, height: firstHeight });

  if (heights.current.length !== count) {
    const kept = heights.current.slice(0, count);
    while (kept.length < count) kept.push(estimatedRowHeight);
    heights.current = kept;
  }

  const offsets = useMemo(() => {
    const sums = new Float64Array(count + 1);
    for (let i = 0; i < count; i++) sums[i + 1] = sums[i] + heights.current[i];
    return sums;
    // `measured` changes whenever a kept height does.
  }, [count, measured]);

  const readView = useCallback(() => {
    const element = container.current;
    if (!element) return;
    // A table's body starts below its sticky header rows.
    const bodyTop = body.current && body.current !== element ? body.current.offsetTop : 0;
    const top = Math.max(0, element.scrollTop - bodyTop);
    const height = Math.max(element.clientHeight, maxHeight.current);
    setView((old) => (old.top === top && old.height === height ? old : { top, height }));
  }, []);

  // What the key handler needs of the latest render.
  const latest = useRef({ start: 0, end: 0, count: 0, offsets: new Float64Array(1) });

  // Tab from the last rendered row (Shift+Tab from the first) would leave the list: the row
  // beyond is rendered only once the scroll that follows the focus has been seen, and a quick
  // second key comes before that. Render that row now and move the focus into it.
  const stepPastWindow = useCallback(
    (event: KeyboardEvent) => {
      if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey) return;
      const element = container.current;
      const rowsBody = body.current;
      const row = event.target instanceof Element ? event.target.closest<HTMLElement>('[data-row]') : null;
      if (!element || !rowsBody || !row || row.parentElement !== rowsBody) return;
      const stops = focusables(row);
      const forward = !event.shiftKey;
      if (event.target !== (forward ? stops.at(-1) : stops[0])) return;
      const { start, end, count, offsets } = latest.current;
      const next = Number(row.dataset.row) + (forward ? 1 : -1);
      if (next < 0 || next >= count || (next >= start && next < end)) return;
      event.preventDefault();
      const bodyTop = rowsBody !== element ? rowsBody.offsetTop : 0;
      element.scrollTop = forward ? offsets[next + 1] + bodyTop - element.clientHeight : offsets[next] + bodyTop;
      flushSync(readView);
      const target = rowsBody.querySelector<HTMLElement>(`:scope > [data-row="${next}"]`);
      const targetStops = target ? focusables(target) : [];
      (forward ? targetStops[0] : targetStops.at(-1))?.focus();
    },
    [readView],
  );

  const containerRef = useCallback(
    (element: HTMLElement | null) => {
      container.current?.removeEventListener('scroll', readView);
      container.current?.removeEventListener('keydown', stepPastWindow);
      container.current = element;
      if (element) {
        maxHeight.current = maxHeightOf(element);
        element.addEventListener('scroll', readView, { passive: true });
        element.addEventListener('keydown', stepPastWindow);
        readView();
      }
    },
    [readView, stepPastWindow],
  );

  const bodyRef = useCallback((element: HTMLElement | null) => {
    body.current = element;
  }, []);

  useLayoutEffect(() => {
    const element = container.current;
    if (!element || typeof ResizeObserver === 'undefined') return;
    // The window's height changes a max-height given in vh.
    const observer = new ResizeObserver(() => {
      maxHeight.current = maxHeightOf(element);
      readView();
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [readView]);

  // First row whose bottom lies below the top of the rendered band.
  const from = Math.max(0, view.top - overscan);
  const to = view.top + view.height + overscan;
  let low = 0;
  let high = count;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (offsets[middle + 1] <= from) low = middle + 1;
    else high = middle;
  }
  const start = low;
  let end = start;
  while (end < count && offsets[end] < to) end++;
  latest.current = { start, end, count, offsets };

  // Keep the heights of the rows just rendered; a change re-renders with the true offsets.
  useLayoutEffect(() => {
    const rows = body.current?.querySelectorAll<HTMLElement>(':scope > [data-row]');
    if (!rows) return;
    let changed = false;
    rows.forEach((row) => {
      const index = Number(row.dataset.row);
      const height = row.getBoundingClientRect().height;
      if (index < count && height > 0 && Math.abs(heights.current[index] - height) > 0.5) {
        heights.current[index] = height;
        changed = true;
      }
    });
    if (changed) setMeasured((n) => n + 1);
  });

  return {
    start,
    end,
    topSpace: offsets[start],
    bottomSpace: offsets[count] - offsets[end],
    containerRef,
    bodyRef,
  };
}
