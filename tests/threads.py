"""Running test code in threads of its own, with waits that give up rather than hang the run."""

import threading

# Seconds a thread waits for another before the test gives up on it.
PATIENCE = 30


def in_thread(function, name="other thread"):
    """Starts `function` in a thread of its own; the `outcome()` that it gives joins the thread and
    returns what `function` returned, or raises what it raised."""
    box = {}

    def run():
        try:
            box["value"] = function()
        except BaseException as error:  # noqa: BLE001 - handed to the test's own thread
            box["error"] = error

    thread = threading.Thread(target=run, name=name, daemon=True)
    thread.start()

    def outcome():
        thread.join(PATIENCE)
        assert not thread.is_alive(), f"{name} did not finish"
        if "error" in box:
            raise box["error"]
        return box["value"]

    return outcome
