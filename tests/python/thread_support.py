"""Threads of the tests: one call on several threads at once, a counter that
shows other Python threads run meanwhile, and a cancellation requested from
another thread while a refinement waits in its progress callback."""

import threading


def run_in_threads(target, count):
    """Calls target(i) for each i in range(count), each on a thread of its own, and waits for them all."""
    threads = [threading.Thread(target=target, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def ticks_during(work):
    """How many times a thread that ticks every millisecond ran while work() ran."""
    stop = threading.Event()
    ticks = []

    def count():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    before = len(ticks)
    try:
        work()
        return len(ticks) - before
    finally:
        stop.set()
        counter.join()


def request_from_another_thread(cancellation):
    """Requests "stop" of the cancellation from a thread of its own and waits for it, as a user's other thread
    would while a refinement runs."""
    helper = threading.Thread(target=lambda: cancellation.request("stop"))
    helper.start()
    helper.join()


def request_at_the_termination(cancellation, message):
    """A progress callable that, at the run's termination event (whose message must be `message`), requests "stop"
    of the cancellation from another thread: the request comes while the run does its end-of-run work."""
    def progress(event):
        if event["kind"] == "termination":
            assert event["message"] == message
            request_from_another_thread(cancellation)
    return progress


def cancelled_from_another_thread(refine, cancellation, event_kind, **arguments):
    """refine(cancellation=..., progress=..., **arguments), whose progress callback, at the first event of
    event_kind, waits until another thread has requested "stop" of the cancellation."""
    woken, stopped = threading.Event(), threading.Event()

    def stopper():
        assert woken.wait(60)
        assert cancellation.request("stop")
        stopped.set()

    def progress(event):
        if event["kind"] == event_kind and not woken.is_set():
            woken.set()
            stopped.wait()

    thread = threading.Thread(target=stopper)
    thread.start()
    result = refine(cancellation=cancellation, progress=progress, **arguments)
    thread.join()
    return result
