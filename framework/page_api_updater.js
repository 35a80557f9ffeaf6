// The update plugin's page side: window.orvikUpdater offers the plugin's commands
// through the framework's invoke function. Each returns a promise of the reply.
(function () {
	"use strict";
	function call(command) {
		return function () {
			return window.orvik.invoke("plugin:updater|" + command);
		};
	}
	Object.defineProperty(window, "orvikUpdater", {
		value: Object.freeze({
			check: call("check"),
			downloadAndInstall: call("download_and_install"),
		}),
		writable: false,
		configurable: false,
	});
})();
