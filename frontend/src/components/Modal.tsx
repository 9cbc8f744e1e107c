import { useId, useRef } from 'react';
import type { ReactNode } from 'react';
import { X } from 'lucide-react';
import { useDialogLayer } from './dialog-layer';

export interface ModalProps {
  open: boolean;
  onClose: () => void;
  title?: ReactNode;
  footer?: ReactNode;
  closeOnOverlayClick?: boolean;
  children?: ReactNode;
}

// The dialog closes only by its cross, or by a click beside it when the caller allows that (Escape
// does nothing); while it is open the page behind it is inert. Its title names it.
export function Modal({ open, ...rest }: ModalProps) {
  return open ? <OpenModal {...rest} /> : null;
}

function OpenModal({ onClose, title, footer, closeOnOverlayClick = true, children }: Omit<ModalProps, 'open'>) {
  const overlay = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const titled = title !== undefined && title !== null && title !== '';
  useDialogLayer(box, { overlay, closeSelector: '.modal__close' });
  return (
    <div
      ref={overlay}
      className="modal__overlay"
      onClick={() => {
        if (closeOnOverlayClick) onClose();
      }}
    >
      <div
        ref={box}
        className="modal__box"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titled ? titleId : undefined}
        onClick={(e) => e.stopPropagation()}
      >
        <button type="button" className="modal__close" aria-label="Close" onClick={onClose}>
          <X size={20} strokeWidth={1.7} />
        </button>
        {titled && (
          <h2 id={titleId} className="modal__title">
            {title}
          </h2>
        )}
        <div className="modal__body">{children}</div>
        {footer !== undefined && footer !== null && <div className="modal__footer">{footer}</div>}
      </div>
    </div>
  );
}
