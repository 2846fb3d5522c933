"""The harness's errors."""


class HarnessError(Exception):
    """The harness could not do what it was asked (a process did not start, a wait ran out)."""


class Unavailable(HarnessError):
    """Something this machine lacks (a package, root rights): the test is skipped with this reason."""


class CommandError(Exception):
    """A command's promise was rejected; `error` is the rejected value as the page got it (usually the
    error text)."""

    def __init__(self, command: str, error):
        super().__init__(f"{command}: {error!r}")
        self.command = command
        self.error = error
