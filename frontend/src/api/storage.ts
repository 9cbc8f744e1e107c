// Storage commands: where this device keeps its data, for the Settings screen.
import { call } from './call';

export const storageApi = {
  getAppDataDir: () => call<string>('get_app_data_dir'),
};
