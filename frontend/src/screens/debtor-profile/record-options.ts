// The codes the record forms offer, and the document categories of the upload row.
export const CURRENCIES = ['USD', 'PHP', 'EUR', 'GBP'];
export { ACTION_STATUSES, DEBT_STATUSES } from '../../api/statuses';
export const ACTION_TYPES = ['CALL', 'EMAIL', 'SMS', 'VISIT', 'LETTER', 'TASK', 'LEGAL'];
export const COMMUNICATION_TYPES = ['CALL', 'EMAIL', 'SMS', 'NOTE'];
export const COMMUNICATION_DIRECTIONS = ['INBOUND', 'OUTBOUND'];

export const documentCategories: { value: string; label: string }[] = [
  { value: 'profile_photo', label: 'Profile Photo' },
  { value: 'id_card', label: 'ID Card' },
  { value: 'passport', label: 'Passport' },
  { value: 'driver_license', label: "Driver's License" },
  { value: 'contract', label: 'Contract' },
  { value: 'proof_of_address', label: 'Proof of Address' },
  { value: 'income_proof', label: 'Income Proof' },
  { value: 'collateral_photo', label: 'Collateral Photo' },
  { value: 'other', label: 'Other' },
];
