import type { ReactNode } from 'react';
import { X } from 'lucide-react';

export interface ModalProps {
  open: boolean;
  onClose: () => void;
  title?: ReactNode;
  footer?: ReactNode;
  closeOnOverlayClick?: boolean;
  children?: ReactNode;
}

// No key handling and no focus trap: the dialog closes only by its cross, or by a click beside it
// when the caller allows that.
export function Modal({ open, onClose, title, footer, closeOnOverlayClick = true, children }: ModalProps) {
  if (!open) return null;
  return (
    <div
      className="modal__overlay"
      onClick={() => {
        if (closeOnOverlayClick) onClose();
      }}
    >
      <div className="modal__box" role="dialog" aria-modal="true" onClick={(e) => e.stopPropagation()}>
        <button type="button" className="modal__close" aria-label="Close" onClick={onClose}>
          <X size={20} strokeWidth={1.7} />
        </button>
        {title !== undefined && title !== null && title !== '' && <h2 className="modal__title">{title}</h2>}
        <div className="modal__body">{children}</div>
        {footer !== undefined && footer !== null && <div className="modal__footer">{footer}</div>}
      </div>
    </div>
  );
}
