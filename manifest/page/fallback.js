const { invoke } = window.orvik;

const STATUS_TEXT = {
	waitingForGame: "Waiting for a game",
	live: "Game running",
	offline: "Not connected to the Orvik server",
};

const headline = document.getElementById("headline");
const detail = document.getElementById("detail");
const dot = document.getElementById("dot");
const statusText = document.getElementById("status");
const viewers = document.getElementById("viewers");
const retry = document.getElementById("retry");

function render(reply) {
	const offline = reply.board === "offline";
	headline.textContent = offline ? "Can't load your board" : "Opening your board...";
	detail.textContent = offline
		? "Check your internet connection. Orvik keeps trying every 20 seconds, and it keeps watching your game in the meantime."
		: "";
	retry.hidden = !offline;
	statusText.textContent = Object.hasOwn(STATUS_TEXT, reply.state) ? STATUS_TEXT[reply.state] : "Starting";
	dot.className = "dot";
	if (reply.state === "live") dot.classList.add("live");
	else if (reply.state === "waitingForGame") dot.classList.add("waiting");
	viewers.textContent = reply.viewers > 0
		? `${reply.viewers} ${reply.viewers === 1 ? "phone" : "phones"} watching`
		: "";
}

async function refresh() {
	try {
		render(await invoke("status"));
	} catch (e) {
		// The program is shutting down or the page is being replaced; the next tick tries again.
	}
}

retry.addEventListener("click", async () => {
	retry.disabled = true;
	retry.textContent = "Trying...";
	try {
		await invoke("retry");
	} catch (e) {
		// The next refresh shows the state again.
	}
	retry.disabled = false;
	retry.textContent = "Try again";
	refresh();
});

refresh();
setInterval(refresh, 2000);
