// Widgets shared by several screens that call the API themselves; the UI kit (components/) does not.
export { DebtorEditModal, editedDebtorFields } from './DebtorEditModal';
export type { DebtorEditModalProps } from './DebtorEditModal';
export { useDebtorSearch, DebtorSearchField } from './DebtorSearch';
