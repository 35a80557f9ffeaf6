// The start-at-login plugin's page side: window.orvikAutostart offers the plugin's
// commands through the framework's invoke function. Each returns a promise of the reply.
(function () {
	"use strict";
	function call(command) {
		return function () {
			return window.orvik.invoke("plugin:autostart|" + command);
		};
	}
	Object.defineProperty(window, "orvikAutostart", {
		value: Object.freeze({
			enable: call("enable"),
			disable: call("disable"),
			isEnabled: call("is_enabled"),
		}),
		writable: false,
		configurable: false,
	});
})();
