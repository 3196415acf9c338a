"""How far a long run is: on a terminal one status line, redrawn, with the
current step, the runs done of all planned and the time left estimated from
the runs so far; in a pipe or a log one plain line per step instead."""
import sys
import time


def minutes(seconds):
    seconds = int(round(seconds))
    return "{} min {:02d} s".format(seconds // 60, seconds % 60) if seconds >= 60 else "{} s".format(seconds)


class Progress:
    def __init__(self, total, prefix, stream=sys.stderr, clock=time.monotonic):
        self.total = total
        self.done = 0
        self.prefix = prefix
        self.stream = stream
        self.clock = clock
        self.started = clock()
        self.redraws = stream.isatty()
        self.drawn = False
        self.step = ""

    def left(self):
        """Seconds left at the pace so far, or None before the first run ends."""
        if self.done == 0:
            return None
        return (self.clock() - self.started) / self.done * (self.total - self.done)

    def status(self):
        left = self.left()
        text = "{}{}: run {} of {}".format(self.prefix, self.step, min(self.done + 1, self.total), self.total)
        return text + (", about {} left".format(minutes(left)) if left is not None else "")

    def begin(self, step, plain_line=True):
        """A new step (a cell, a server in it): redrawn on a terminal; elsewhere one
        line if `plain_line`, so that a log gets one line per cell, not per server."""
        self.step = step
        if self.redraws:
            self._draw()
        elif plain_line:
            print(self.status(), file=self.stream, flush=True)

    def finished_one(self):
        self.done += 1
        if self.redraws:
            self._draw()

    def say(self, text):
        """A line of its own, above the status line on a terminal."""
        self._clear()
        print(self.prefix + text, file=self.stream, flush=True)
        if self.redraws and self.step:
            self._draw()

    def close(self):
        self._clear()

    def _draw(self):
        self.stream.write("\r\033[K" + self.status())
        self.stream.flush()
        self.drawn = True

    def _clear(self):
        if self.drawn:
            self.stream.write("\r\033[K")
            self.stream.flush()
            self.drawn = False
