// Connector commands: the provider connectors configured on this device.
import { call, callNoValue } from './call';
import type { LocalConnector } from './types';

export const connectorsApi = {
  listLocalConnectors: () => call<LocalConnector[]>('list_local_connectors'),
  testConnectorConnection: (connectorCode: string) => callNoValue('test_connector_connection', { connectorCode }),
};
