// The page's own upload path, bundled on its own for window_upload_bench to drive in the window.
export { documentsApi } from '../frontend/src/api/documents';
export { byteArrayJson } from '../frontend/src/api/byte-json';
