import type {
  InputHTMLAttributes,
  LabelHTMLAttributes,
  Ref,
  SelectHTMLAttributes,
  TextareaHTMLAttributes,
} from 'react';

const withClass = (base: string, extra?: string) => (extra ? `${base} ${extra}` : base);

export function Input({ inputRef, className, ...rest }: InputHTMLAttributes<HTMLInputElement> & { inputRef?: Ref<HTMLInputElement> }) {
  return <input {...rest} ref={inputRef} className={withClass('input', className)} />;
}

export function Select({ selectRef, className, ...rest }: SelectHTMLAttributes<HTMLSelectElement> & { selectRef?: Ref<HTMLSelectElement> }) {
  return <select {...rest} ref={selectRef} className={withClass('select', className)} />;
}

export function Textarea({ textareaRef, className, ...rest }: TextareaHTMLAttributes<HTMLTextAreaElement> & { textareaRef?: Ref<HTMLTextAreaElement> }) {
  return <textarea {...rest} ref={textareaRef} className={withClass('textarea', className)} />;
}

export function Label({ className, ...rest }: LabelHTMLAttributes<HTMLLabelElement>) {
  return <label {...rest} className={withClass('label', className)} />;
}
