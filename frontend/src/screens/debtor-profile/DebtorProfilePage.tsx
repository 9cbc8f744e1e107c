import './debtor-profile.css';
import './record-forms.css';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useLocation, useNavigate, useParams } from 'react-router-dom';
import { ArrowLeft, Pencil, Trash2 } from 'lucide-react';
import { api, openFileDialog } from '../../api';
import { errorText } from '../../api/error-text';
import type { Action, Communication, Debt, Debtor, Document } from '../../api/types';
import { Avatar, Button, Card, ErrorBanner, Spinner } from '../../components';
import { formatTimestamp } from '../../lib/dates';
import { dashIfEmpty, hasOptedOut, personLabel } from '../../lib/format';
import { DebtorEditModal } from '../../widgets';
import { ActionsCard } from './ActionsCard';
import { confirmAndRun, useCardList } from './card-list';
import { CommunicationCard } from './CommunicationCard';
import { CommunicationLogCard } from './CommunicationLogCard';
import { CopilotPanel } from './CopilotPanel';
import { DebtsCard } from './DebtsCard';
import { DocumentsCard } from './DocumentsCard';
import { RelationsCard, useRelations } from './RelationsCard';
import { backTarget } from './profile-rules';

const readDocuments = (id: string) => api.getDocuments(id, 'debtor');

export function DebtorProfilePage() {
  const { id = '' } = useParams();
  const location = useLocation();
  const navigate = useNavigate();
  const back = backTarget(location.state);
  const currentId = useRef(id);
  currentId.current = id;

  const [debtor, setDebtor] = useState<Debtor | null>(null);
  const [debtorLoading, setDebtorLoading] = useState(true);
  const [debtorError, setDebtorError] = useState('');
  const [photoUrl, setPhotoUrl] = useState<string | null>(null);
  const photoUrlRef = useRef<string | null>(null);
  const [relatedRoles, setRelatedRoles] = useState<string[]>([]);
  const [editing, setEditing] = useState(false);
  const heading = useRef<HTMLHeadingElement>(null);
  const headingFocusedFor = useRef('');

  const debts = useCardList<Debt>(id, currentId, api.getDebts);
  const relations = useRelations(id, currentId);
  const communications = useCardList<Communication>(id, currentId, api.getCommunications);
  const actions = useCardList<Action>(id, currentId, api.getActions);
  const documents = useCardList<Document>(id, currentId, readDocuments);

  const loadDebtor = useCallback(async () => {
    setDebtorLoading(true);
    setDebtorError('');
    try {
      const record = await api.getDebtor(id);
      if (currentId.current !== id) return;
      setDebtor(record && typeof record === 'object' ? record : null);
    } catch (err) {
      if (currentId.current === id) {
        setDebtor(null);
        setDebtorError(errorText(err));
      }
    } finally {
      if (currentId.current === id) setDebtorLoading(false);
    }
  }, [id]);

  const loadPhoto = useCallback(async () => {
    let next: string | null = null;
    try {
      const photo = await api.readDebtorPhoto(id);
      if (currentId.current !== id) return;
      if (photo && Array.isArray(photo.bytes)) {
        next = URL.createObjectURL(new Blob([new Uint8Array(photo.bytes)], { type: photo.mime }));
      }
    } catch {
      if (currentId.current !== id) return;
    }
    if (photoUrlRef.current) URL.revokeObjectURL(photoUrlRef.current);
    photoUrlRef.current = next;
    setPhotoUrl(next);
  }, [id]);

  const loadRelatedRoles = useCallback(async () => {
    try {
      const roles = await api.getRelatedDebtorRoles();
      if (currentId.current === id) setRelatedRoles(roles.filter((r) => r.debtor_id === id).map((r) => r.relation_type));
    } catch {
      if (currentId.current === id) setRelatedRoles([]);
    }
  }, [id]);

  useEffect(() => {
    setEditing(false);
    setRelatedRoles([]);
    relations.reset();
    void loadDebtor();
    void loadPhoto();
    void debts.load();
    void relations.load();
    void loadRelatedRoles();
    void communications.load();
    void actions.load();
    void documents.load();
    // Every read restarts when the id in the path changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);

  // An opened profile starts at its heading, so a screen reader reads whose profile it is and the
  // next Tab walks it from the top; a reload of the same debtor leaves the focus where it is.
  useEffect(() => {
    if (!heading.current || debtor?.id !== id || headingFocusedFor.current === id) return;
    headingFocusedFor.current = id;
    heading.current.focus();
  });

  useEffect(
    () => () => {
      if (photoUrlRef.current) URL.revokeObjectURL(photoUrlRef.current);
      photoUrlRef.current = null;
    },
    [],
  );

  const changePhoto = async () => {
    if (!debtor) return;
    try {
      const chosen = await openFileDialog({
        multiple: false,
        filters: [{ name: 'Images', extensions: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp'] }],
      });
      if (typeof chosen !== 'string') return;
      await api.setDebtorPhoto(id, chosen);
      await loadPhoto();
    } catch (err) {
      setDebtorError(errorText(err));
    }
  };

  const changeOptOut = async (channel: string, value: boolean) => {
    try {
      await api.setDebtorOptOut(id, channel, value);
    } catch (err) {
      setDebtorError(errorText(err));
      return;
    }
    await loadDebtor();
  };

  const backButton = (
    <button type="button" className="debtor-profile__back" onClick={() => navigate(back.path)}>
      <ArrowLeft size={14} />
      {back.label}
    </button>
  );

  if (debtorLoading) {
    return (
      <div className="debtor-profile">
        <div className="page-state">
          <Spinner size={32} />
          <p>Loading debtor...</p>
        </div>
      </div>
    );
  }

  if (debtorError !== '' || !debtor) {
    return (
      <div className="debtor-profile">
        <div className="debtor-profile__actions-bar">{backButton}</div>
        <ErrorBanner message={debtorError !== '' ? debtorError : 'Debtor not found'} />
      </div>
    );
  }

  const related = relatedRoles.length > 0;
  const fullName = `${debtor.name} ${debtor.surname}`.trim();
  const selfLabel = personLabel(debtor.surname, debtor.name);

  return (
    <div className="debtor-profile">
      <div className="debtor-profile__actions-bar">
        {backButton}
        <div className="debtor-profile__actions-right">
          <Button variant="ghost" onClick={() => setEditing(true)}>
            <Pencil size={16} />
            Edit
          </Button>
          <Button
            variant="ghost"
            onClick={() =>
              void confirmAndRun(
                `Delete debtor "${fullName}"? This also deletes their documents.`,
                () => api.deleteDebtor(id),
                () => navigate('/debtors'),
                setDebtorError,
              )
            }
          >
            <Trash2 size={16} />
            Delete
          </Button>
        </div>
      </div>

      <h1 ref={heading} className="debtor-profile__name" tabIndex={-1}>
        {selfLabel}
      </h1>
      <p className="debtor-profile__caption">Debtor profile, stored locally on your machine</p>

      <Card className="debtor-profile__header">
        <div className="debtor-profile__header-inner">
          <div className="debtor-profile__photo">
            {photoUrl ? (
              <img className="debtor-profile__photo-img" src={photoUrl} alt="Debtor profile" />
            ) : (
              <Avatar name={fullName} size={96} />
            )}
            <button type="button" className="debtor-profile__link" onClick={() => void changePhoto()}>
              Change photo
            </button>
          </div>
          <dl className="debtor-profile__fields">
            <Field label="Name" value={debtor.name} />
            <Field label="Surname" value={debtor.surname} />
            <Field label="Email" value={dashIfEmpty(debtor.email)} />
            <Field label="Phone" value={dashIfEmpty(debtor.phone)} />
            <Field label="Created" value={formatTimestamp(debtor.created_at)} />
            <Field label="Updated" value={formatTimestamp(debtor.updated_at)} />
          </dl>
        </div>
      </Card>

      <Card className="debtor-profile__card">
        <CommunicationCard key={`communication-${id}`} debtorId={id} debtorName={fullName} onSent={() => void communications.load()} />
      </Card>
      <CopilotPanel key={`copilot-${id}`} debtorId={id} debtorName={fullName} onSendComplete={() => void communications.load()} />

      <Card title="Contact preferences" className="debtor-profile__card">
        <p className="debtor-profile__muted">Opted-out channels are blocked by the send guard on this device.</p>
        <div className="debtor-profile__opt-outs">
          {['email', 'sms', 'voice'].map((channel) => (
            <label key={channel} className="debtor-profile__opt-out">
              <input
                type="checkbox"
                checked={hasOptedOut(debtor.data, channel)}
                onChange={(e) => void changeOptOut(channel, e.target.checked)}
              />
              <span className="debtor-profile__opt-out-label">{channel}</span>
            </label>
          ))}
        </div>
      </Card>

      {!related && <DebtsCard key={`debts-${id}`} debtorId={id} debts={debts} />}
      <RelationsCard key={`relations-${id}`} debtorId={id} selfLabel={selfLabel} related={related} relations={relations} />
      <CommunicationLogCard key={`communications-${id}`} debtorId={id} communications={communications} />
      <ActionsCard key={`actions-${id}`} debtorId={id} actions={actions} />
      <DocumentsCard key={`documents-${id}`} debtorId={id} documents={documents} />

      {editing && (
        <DebtorEditModal
          key={id}
          editingId={id}
          initial={debtor}
          onClose={() => setEditing(false)}
          onSaved={(saved) => {
            setDebtor(saved);
            setEditing(false);
          }}
        />
      )}
    </div>
  );
}

function Field({ label, value }: { label: string; value: string }) {
  return (
    <div className="debtor-profile__field">
      <dt className="debtor-profile__field-label">{label}</dt>
      <dd className="debtor-profile__field-value">{value}</dd>
    </div>
  );
}
