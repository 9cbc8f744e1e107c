import { Select } from '../../components';

// A drop-down of codes. A stored value outside the offered codes is kept (and saved) until the
// agent picks another entry; the control then shows its first entry.
export function CodeSelect({
  id,
  value,
  options,
  onChange,
}: {
  id: string;
  value: string;
  options: string[];
  onChange: (value: string) => void;
}) {
  const shown = options.includes(value) ? value : options[0];
  return (
    <Select id={id} value={shown} onChange={(e) => onChange(e.target.value)}>
      {options.map((code) => (
        <option key={code} value={code}>
          {code}
        </option>
      ))}
    </Select>
  );
}
