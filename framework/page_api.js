// The page side of the command channel: window.orvik.invoke(command, args) sends the
// command with its JSON arguments to the program and returns a promise of the reply.
(function () {
	"use strict";
	const CHANNEL = "orvik-ipc://localhost/";
	function invoke(command, args) {
		return new Promise(function (resolve, reject) {
			const request = new XMLHttpRequest();
			const body = JSON.stringify(args === undefined ? {} : args);
			request.open("POST", CHANNEL + encodeURIComponent(command) + "?args=" + encodeURIComponent(body));
			request.onload = function () {
				let reply;
				try {
					reply = JSON.parse(request.responseText);
				} catch (e) {
					reject("Command " + command + " sent an unreadable reply");
					return;
				}
				if (reply.ok) resolve(reply.value);
				else reject(reply.error);
			};
			request.onerror = function () {
				reject("Command " + command + " could not reach the program");
			};
			request.send();
		});
	}
	Object.defineProperty(window, "orvik", {
		value: Object.freeze({ invoke: invoke }),
		writable: false,
		configurable: false,
	});
})();
