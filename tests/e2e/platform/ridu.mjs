// The Ridu model gateway, on a port of its own. It serves no model API yet:
// every path answers 404, so the local profile's Ridu endpoint is live.
export function ridu(platform, router) {}
