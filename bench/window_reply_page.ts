// The page's own bridge, bundled on its own for window_reply_bench to drive in the window.
export { call, callList } from '../frontend/src/api/bridge';
