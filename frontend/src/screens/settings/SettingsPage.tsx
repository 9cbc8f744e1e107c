import './settings-page.css';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { api } from '../../api';
import { errorText } from '../../api/error-text';
import { Button, Card, ErrorBanner } from '../../components';
import { trimSpace } from '../../lib/disclosure';
import { syncBadgeFor } from '../../lib/sync-badge';

export const APP_NAME = 'TARNU Agent';
export const APP_VERSION = '0.0.0';
export const BUNDLE_ID = 'com.tarnu.agent';
export const PRODUCT_NAME = 'tarnu-agent';
export const DATABASE_FILE = 'tarnu-agent.db';

// The text sent for a disclosure: trimmed, and none at all when nothing is left.
export const disclosureToStore = (text: string): string | null => {
  const trimmed = trimSpace(text);
  return trimmed === '' ? null : trimmed;
};

// Fixed facts about the application and its data, and the device's disclosure text.
export function SettingsPage() {
  const [text, setText] = useState('');
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const [error, setError] = useState('');
  const [dataDir, setDataDir] = useState('');
  const [dataError, setDataError] = useState('');
  const [syncStatus, setSyncStatus] = useState<string | null>(null);
  // What the agent typed wins over a stored text that arrives after it.
  const typed = useRef(false);

  useEffect(() => {
    let alive = true;
    api
      .getDisclosureText()
      .then((stored) => alive && !typed.current && setText(stored ?? ''))
      .catch((err) => alive && setError(errorText(err)));
    api
      .getAppDataDir()
      .then((dir) => alive && setDataDir(dir))
      .catch((err) => alive && setDataError(errorText(err)));
    api
      .syncEngineStatus()
      .then((status) => alive && setSyncStatus(status))
      .catch(() => alive && setSyncStatus(null));
    return () => {
      alive = false;
    };
  }, []);

  const save = async () => {
    setSaving(true);
    setSaved(false);
    setError('');
    try {
      await api.setDisclosureText(disclosureToStore(text));
      setSaved(true);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setSaving(false);
    }
  };

  return (
    <SettingsView
      text={text}
      saving={saving}
      saved={saved}
      error={error}
      dataDir={dataDir}
      dataError={dataError}
      syncStatus={syncStatus}
      onText={(value) => {
        typed.current = true;
        setText(value);
        setSaved(false);
      }}
      onSave={() => void save()}
    />
  );
}

export interface SettingsViewProps {
  text: string;
  saving: boolean;
  saved: boolean;
  error: string;
  dataDir: string;
  dataError: string;
  syncStatus: string | null;
  onText: (text: string) => void;
  onSave: () => void;
}

export function SettingsView(props: SettingsViewProps) {
  return (
    <div className="settings-page">
      <Card title="About">
        <dl className="settings-page__rows">
          <Row label="App name">{APP_NAME}</Row>
          <Row label="Version">{APP_VERSION}</Row>
          <Row label="Bundle id">{BUNDLE_ID}</Row>
          <Row label="Product name">{PRODUCT_NAME}</Row>
        </dl>
      </Card>
      <Card title="Data">
        <ErrorBanner message={props.dataError} />
        <dl className="settings-page__rows">
          <Row label="Database file">{DATABASE_FILE}</Row>
          <Row label="App data dir">
            <span className="settings-page__path">{props.dataDir}</span>
          </Row>
        </dl>
      </Card>
      <Card title="Compliance">
        <p className="settings-page__text">
          This text is appended to every outbound message on this device before it is sent. Leave blank to append nothing. The change applies to
          this device only.
        </p>
        <ErrorBanner message={props.error} />
        {props.saved && <p className="settings-page__saved">Disclosure text saved.</p>}
        <textarea
          className="settings-page__textarea"
          rows={3}
          value={props.text}
          placeholder="e.g. This message is from an authorized debt collector."
          onChange={(e) => props.onText(e.target.value)}
        />
        <div className="settings-page__actions">
          <Button disabled={props.saving} onClick={props.onSave}>
            {props.saving ? 'Saving...' : 'Save'}
          </Button>
        </div>
      </Card>
      <Card title="Sync">
        <p className="settings-page__text">
          Changes are exchanged with the other devices of your organization while you are signed in.
          {props.syncStatus !== null && ` Current status: ${syncBadgeFor(props.syncStatus).label}.`}
        </p>
      </Card>
      <Card title="Security">
        <p className="settings-page__text">Changing the local password is not available in this version.</p>
      </Card>
    </div>
  );
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="settings-page__row">
      <dt className="settings-page__label">{label}</dt>
      <dd className="settings-page__value">{children}</dd>
    </div>
  );
}
