// Keys under which the front end keeps data in the back end's encrypted store.
export const AUTH_SESSION = 'auth_session'
export const CONNECTION_GUID = 'connection_guid'
export const LAST_FETCH_TIME_KEY = 'lastFetchTime'
export const CACHED_BEACONS = 'cachedBeacons'
export const FAVORITES_KEY = 'favList'
export const SELECTED_BEACON_KEY = 'selectedBeacon'
export const SELECTED_PROTOCOL_KEY = 'selectedProtocol'
export const ACTIVE_ENVIRONMENT = 'active_environment'
export const APP_INSTANCE_SENT_KEY = 'appInstanceSent'
export const RESEND_ATTEMPTS = 'resend_attempts'
export const RESEND_TIMESTAMP = 'resend_timestamp'
export const DISCONNECTS_ON_SLEEP = 'disconnectsOnSleep'
export const KILL_SWITCH = 'killSwitch'

export const resendAttemptsKey = (email: string) => `${RESEND_ATTEMPTS}_${email}`
