"""Self-test of the runner's pure parts: python3 -m unittest discover -s bench/runner -p 'test_*.py'"""
import contextlib
import io
import os
import shutil
import sys
import tempfile
import unittest
import unittest.mock

sys.dont_write_bytecode = True

import compare  # noqa: E402
import paired  # noqa: E402
import figures  # noqa: E402
import goals  # noqa: E402
import plots  # noqa: E402
import progress  # noqa: E402
import raw  # noqa: E402
import report  # noqa: E402
import scenarios  # noqa: E402


class Interval(unittest.TestCase):
    def test_cases(self):
        cases = (  # ratios, point, low, high (None: no such bound)
            ([], None, None, None),
            ([1.3], 1.3, None, None),
            ([1.2, 1.2, 1.2], 1.2, 1.2, 1.2),
        )
        for ratios, point, low, high in cases:
            with self.subTest(ratios=ratios):
                found = figures.bootstrap_interval(ratios)
                for got, wanted in zip(found, (point, low, high)):
                    if wanted is None:
                        self.assertIsNone(got)
                    else:
                        self.assertAlmostEqual(got, wanted)

    def test_spread_brackets_the_geometric_mean_inside_the_range(self):
        point, low, high = figures.bootstrap_interval([0.8, 1.0, 1.25, 0.9, 1.1, 1.05])
        self.assertLess(0.8, low)
        self.assertLess(low, point)
        self.assertLess(point, high)
        self.assertLess(high, 1.25)

    def test_same_data_same_interval(self):
        ratios = [0.7, 1.4, 1.1, 0.95]
        self.assertEqual(figures.bootstrap_interval(ratios), figures.bootstrap_interval(list(ratios)))

    def test_drift_through_the_run_widens_the_interval(self):
        # The same twelve ratios: once drifting from 0.9 to 1.1 half-way, once alternating between the two.
        drifting = [0.9, 0.92, 0.88, 0.91, 0.89, 0.9, 1.1, 1.12, 1.08, 1.11, 1.09, 1.1]
        alternating = [value for pair in zip(drifting[:6], drifting[6:]) for value in pair]
        _, low, high = figures.bootstrap_interval(drifting)
        _, low_alternating, high_alternating = figures.bootstrap_interval(alternating)
        self.assertLess(low, low_alternating - 0.01)
        self.assertGreater(high, high_alternating + 0.01)
        # Alternating neighbours do not narrow it below what single draws give.
        self.assertLess(low_alternating, 0.95)
        self.assertGreater(high_alternating, 1.04)


class Verdicts(unittest.TestCase):
    def test_judge(self):
        cases = ((1.01, 1.3, 1.0, "met"), (1.0, 1.3, 1.0, "met"), (0.8, 0.99, 1.0, "missed"),
                 (0.9, 1.1, 1.0, "undecided"), (None, None, 1.0, "undecided"))
        for low, high, target, verdict in cases:
            with self.subTest(low=low, high=high):
                self.assertEqual(figures.judge(low, high, target), verdict)

    def test_what_a_goal_asks_and_whether_its_halves_confirm_it(self):
        steady_ahead = [1.1, 1.12, 1.08, 1.11, 1.09, 1.1]
        steady_behind = [0.8, 0.82, 0.78, 0.81, 0.79, 0.8]
        tied = [0.9, 1.1, 0.95, 1.05, 1.0, 1.0]
        # Clears 1.0 as a whole, but the first half sits below it: another moment says otherwise.
        parting = [0.99, 0.995, 0.99, 0.995] * 3 + [1.2, 1.22, 1.18, 1.21] * 3
        cases = (("met", steady_ahead, "met", True), ("met", tied, "undecided", False),
                 ("not missed", tied, "undecided", True), ("not missed", steady_behind, "missed", False),
                 ("not missed", [], "undecided", True), ("met", parting, goals.DEPENDS, False),
                 ("met", list(reversed(parting)), goals.DEPENDS, False))
        for asks, ratios, verdict, holds in cases:
            with self.subTest(asks=asks, ratios=ratios):
                goal = goals.Goal("g", 1.0, asks, list(enumerate(ratios, 1)))
                self.assertEqual((goal.verdict, goal.holds), (verdict, holds))

    def test_a_parting_verdict_names_each_half_and_its_machine(self):
        ratios = [0.99, 0.995, 0.99, 0.995] * 3 + [1.2, 1.22, 1.18, 1.21] * 3
        goal = goals.Goal("g", 1.0, "met", list(enumerate(ratios, 1)),
                          states=({"others_cores": 0.2, "load1": 1.0}, {"others_cores": 6.0, "load1": 7.5}))
        self.assertRegex(goals.words(goal), r"^depends on the machine's state: the whole run's interval "
                                            r"1\.0\d\d–1\.\d{3} says met, but its halves gave ×0\.992 "
                                            r"\(0\.2 other cores busy, load 1\.0\) and ×1\.202 "
                                            r"\(6\.0 other cores busy, load 7\.5\)$")


def run_row(scenario, cell, server, repeat, rate, steal="0", others="0"):
    return {"scenario": scenario, "cell": cell, "server": server, "repeat": str(repeat), "status": "ok",
            "rtt_per_s": str(rate), "steal_pct": steal, "server_steal_pct": "0", "others_cores": others,
            "load1": "1.5"}


class Pairing(unittest.TestCase):
    def test_heavy_steal(self):
        cases = (({"server_steal_pct": "5.1"}, True), ({"steal_pct": "15.1"}, True),
                 ({"server_steal_pct": "4", "steal_pct": "14"}, False), ({}, False), ({"steal_pct": ""}, False))
        for row, heavy in cases:
            with self.subTest(row=row):
                self.assertEqual(raw.heavy_steal(row), heavy)

    def test_paired_with_the_best_median_peer_and_without_stolen_runs(self):
        rows = [run_row("throughput", "c1_s64", "echo_uring", r, 200) for r in (1, 2, 3)]
        rows += [run_row("throughput", "c1_s64", "libuv", r, 100) for r in (1, 2, 3)]
        # asio is best in one repeat only, and that repeat's uring run is stolen from.
        rows += [run_row("throughput", "c1_s64", "asio", r, v) for r, v in ((1, 400), (2, 50), (3, 50))]
        rows[0]["steal_pct"] = "40"
        results = figures.Results(rows)
        self.assertEqual(results.best_peer("throughput", "c1_s64", "rtt_per_s", True), (100, "libuv"))
        point, low, high = results.paired_to_best_peer("throughput", "c1_s64", "echo_uring", "rtt_per_s", True)
        self.assertAlmostEqual(point, 2.0)
        self.assertAlmostEqual(low, 2.0)

    def test_pairs_in_the_order_measured_and_each_half_with_its_machine(self):
        rows = [run_row("throughput", "c100_s64", "echo_uring", r, 100 + r, others=str(r)) for r in range(1, 13)]
        rows += [run_row("throughput", "c100_s64", "libuv", r, 100, others=str(r)) for r in range(1, 13)]
        results = figures.Results(rows)
        series = results.series_to_best_peer("throughput", "c100_s64", "echo_uring", "rtt_per_s", True)
        self.assertEqual([r for r, _ in series], [str(r) for r in range(1, 13)])
        first, second = figures.halves(series)
        self.assertEqual(results.conditions("throughput", "c100_s64", [r for r, _ in first]),
                         {"others_cores": 3.5, "load1": 1.5})
        self.assertEqual(results.conditions("throughput", "c100_s64", [r for r, _ in second]),
                         {"others_cores": 9.5, "load1": 1.5})


def goals_rows():
    """What a --goals run has: ping-pong and throughput, no idle or system-call cells."""
    rows = [run_row("throughput", "c{}_s{}".format(c, s), server, r, 1000 * r)
            for c in (1, 100, 1000) for s in (64, 1024) for server in ("echo_uring", "libuv") for r in (1, 2)]
    return rows + [run_row("pingpong", "c1_s64", "echo_uring", r, 900) for r in (1, 2)]


def idle_rows():
    rows = [dict(run_row("idle", "a{}_i{}".format(a, i), "echo_epoll", 1, 500), cpu_us_per_rt="9")
            for a in (1, 100) for i in (0, 1000)]
    return rows + [dict(run_row("syscalls", "a1_i1000", "echo_epoll", 1, 500), syscalls_per_rt="2")]


def scaling_rows(uring_per_worker, peer_per_worker, repeats=6):
    """Scaling cells at 1 and 4 workers: echo_uring and Go at the rates given per worker count."""
    rows = []
    for size in scenarios.SCALING_SIZES:
        for workers in (1, 4):
            cell = scenarios.scaling_cell_name(workers, size)
            for r in range(1, repeats + 1):
                rows.append(run_row("scaling", cell, "echo_uring", r, uring_per_worker[workers] * (1 + 0.01 * r)))
                rows.append(run_row("scaling", cell, "go", r, peer_per_worker[workers]))
    return rows


class Scaling(unittest.TestCase):
    def test_the_cores_split_between_servers_and_load(self):
        cases = ((range(16), list(range(6)), list(range(6, 16)), (1, 2, 4, 6)),
                 (range(15), list(range(5)), list(range(5, 15)), (1, 2, 4, 5)),
                 (range(4), [0], [1, 2, 3], (1,)),
                 (range(11), [0, 1, 2, 3], list(range(4, 11)), (1, 2, 4)),
                 (range(2), [0], [1], (1,)))
        for cores, servers, load, workers in cases:
            with self.subTest(cores=len(cores)):
                self.assertEqual(scenarios.scaling_split(cores), (servers, load))
                self.assertEqual(scenarios.scaling_workers(cores), workers)

    def test_goals_across_cores_against_itself_and_the_best_multi_core_peer(self):
        cases = (({1: 100, 4: 400}, {1: 90, 4: 300}, ("met", "met")),
                 ({1: 100, 4: 300}, {1: 90, 4: 300}, ("missed", "missed")))
        for uring, peer, verdicts in cases:
            with self.subTest(uring=uring):
                found = goals.scaling_goals(figures.Results(scaling_rows(uring, peer)))
                self.assertEqual([goal.text for goal in found][:2],
                                 ["1000 conn × 64 B, 4 workers: echo_uring / itself at 1 worker",
                                  "1000 conn × 64 B, 4 workers: echo_uring / best multi-core peer"])
                self.assertEqual([goal.verdict for goal in found[:2]], list(verdicts))

    def test_the_report_sets_each_server_against_itself_at_one_worker(self):
        results = figures.Results(scaling_rows({1: 100, 4: 400}, {1: 90, 4: 300}))
        text = report.section_scaling(results, {"scaling_split": [[0, 1, 2, 3], [4, 5, 6, 7]]})
        rows = [line for line in text.splitlines() if line.startswith("| echo_uring | 4 |")]
        self.assertEqual(len(rows), 1)
        self.assertEqual(rows[0].count("×4.00 [4.00–4.00]"), 2)
        self.assertIn("(cores 0–3 for the most) and as many workers or threads; the load generator keeps cores 4–7", text)

    def test_a_one_core_peer_is_never_the_best_peer_across_cores(self):
        rows = scaling_rows({1: 100, 4: 400}, {1: 90, 4: 300})
        rows += [run_row("scaling", scenarios.scaling_cell_name(4, 64), "libuv", r, 10 ** 6) for r in range(1, 7)]
        found = figures.Results(rows).best_peer("scaling", scenarios.scaling_cell_name(4, 64), "rtt_per_s", True)
        self.assertEqual(found, (300, "go"))


def write_raw(folder, rows):
    writer = raw.RawWriter(os.path.join(folder, "raw.tsv"))
    for row in rows:
        writer.record(row)
    writer.close()


def ahead_rows(uring_rate, background="0"):
    """100 conn × 64 B: echo_uring at uring_rate against libuv at 100, eight repeats."""
    rows = [run_row("throughput", "c100_s64", "libuv", r, 100) for r in range(1, 9)]
    rows += [run_row("throughput", "c100_s64", "echo_uring", r, uring_rate) for r in range(1, 9)]
    return [dict(row, background=background) for row in rows]


class Compare(unittest.TestCase):
    def compared(self, *arguments):
        out = io.StringIO()
        arguments = ["compare.py"] + list(arguments)
        with contextlib.redirect_stdout(out), unittest.mock.patch.object(sys, "argv", arguments):
            status = compare.main()
        return status, out.getvalue().splitlines()

    def test_two_runs_and_the_two_halves_of_one_alternating_run(self):
        with tempfile.TemporaryDirectory() as first, tempfile.TemporaryDirectory() as second:
            write_raw(first, ahead_rows(130))
            write_raw(second, ahead_rows(110))
            status, lines = self.compared(first, second)
            self.assertEqual(status, 1)
            self.assertEqual(lines[-2:], ["1 of them confirmed (met twice or missed twice), 1 met in one run and "
                                          "missed in the other.",
                                          "1 of 2 goals measured (50%) got the same verdict twice (wanted: at "
                                          "least 90%)."])
            self.assertIn("| 100 conn × 64 B: echo_uring / best peer | ≥ 1.00 | ×1.30 [1.30–1.30] | met | "
                          "×1.10 [1.10–1.10] | met | yes |", lines)
            # One run, its repeats with busy loops set against those without.
            alternating = [row for row in ahead_rows(130) if int(row["repeat"]) % 2] + [
                row for row in ahead_rows(110, "8") if not int(row["repeat"]) % 2]
            write_raw(first, alternating)
            status, lines = self.compared("--split-background", first)
            self.assertEqual(status, 1)
            self.assertIn("| 100 conn × 64 B: echo_uring / best peer | ≥ 1.20 | ×1.30 [1.30–1.30] | met | "
                          "×1.10 [1.10–1.10] | missed | **no** |", lines)


class Paired(unittest.TestCase):
    def test_two_servers_cell_by_cell_apart_with_and_without_busy_loops(self):
        # echo_uring at 1.3 and 1.1 times libuv; the stolen repeat is left out of the pairs.
        rows = [row for row in ahead_rows(130) if int(row["repeat"]) % 2] + [
            row for row in ahead_rows(110, "8") if not int(row["repeat"]) % 2]
        rows[0]["steal_pct"] = "40"
        rows = [dict(row, cpu_us_per_rt="6.5" if row["server"] == "echo_uring" else "8") for row in rows]
        with tempfile.TemporaryDirectory() as folder:
            write_raw(folder, rows)
            out = io.StringIO()
            arguments = ["paired.py", folder, "echo_uring", "libuv"]
            with contextlib.redirect_stdout(out), unittest.mock.patch.object(sys, "argv", arguments):
                status = paired.main()
        lines = out.getvalue().splitlines()
        self.assertEqual(status, 0)
        self.assertEqual(lines[2], "| c100_s64 | no busy loops | 3 | ×1.30 [1.30–1.30] | 1.30 / 1.30 | 130 | 100 "
                                   "| 6.5 / 8.0 | 1.50 | 0.00 | 0.00 | 0.00 |")
        self.assertEqual(lines[3], "| c100_s64 | 8 busy loops | 4 | ×1.10 [1.10–1.10] | 1.10 / 1.10 | 110 | 100 "
                                   "| 6.5 / 8.0 | 1.50 | 0.00 | 0.00 | 0.00 |")
        self.assertEqual(len(lines), 5)


class Plots(unittest.TestCase):
    def test_a_plot_is_drawn_only_where_each_panel_has_points(self):
        cases = ((goals_rows(), {"round_trips"}), (goals_rows() + idle_rows(), {"round_trips", "idle_scaling",
                                                                                 "idle_costs"}),
                 (idle_rows(), {"idle_scaling", "idle_costs"}), ([], set()),
                 (scaling_rows({1: 100, 4: 400}, {1: 90, 4: 300}), {"scaling"}))
        for rows, drawn in cases:
            with self.subTest(drawn=drawn):
                self.assertEqual(plots.with_points(figures.Results(rows)), drawn)

    @unittest.skipUnless(shutil.which("gnuplot"), "no gnuplot")
    def test_a_goals_run_is_drawn_without_complaint_or_links_to_what_it_did_not_measure(self):
        with tempfile.TemporaryDirectory() as folder:
            writer = raw.RawWriter(os.path.join(folder, "raw.tsv"))
            for row in goals_rows():
                writer.record(row)
            writer.close()
            # Left by an earlier run into the same folder: not this run's.
            open(os.path.join(folder, "idle_scaling.png"), "w").close()
            report.write_run(folder, {"goals": True, "repeats": 2})
            errors = io.StringIO()
            with contextlib.redirect_stderr(errors):
                report.redraw(folder, os.path.join(folder, "gnuplot.log"))
            self.assertEqual(errors.getvalue(), "")
            self.assertEqual(sorted(name for name in os.listdir(folder) if name.endswith((".png", ".tsv"))),
                             ["raw.tsv", "round_trips.png", "round_trips.tsv"])
            with open(os.path.join(folder, "latest.md")) as handle:
                links = [line for line in handle if line.startswith("![")]
            self.assertEqual(links, ["![Round trips per second against connections](round_trips.png)\n"])


class Status(unittest.TestCase):
    def test_plain_lines_in_a_pipe_and_the_time_left(self):
        now = [0.0]
        stream = io.StringIO()
        shown = progress.Progress(4, "x: ", stream, clock=lambda: now[0])
        shown.begin("cell a")
        shown.begin("cell a, server 1", plain_line=False)
        now[0] = 10.0
        shown.finished_one()
        shown.begin("cell b")
        shown.say("a complaint")
        self.assertEqual(stream.getvalue(), "x: cell a: run 1 of 4\n"
                                            "x: cell b: run 2 of 4, about 30 s left\n"
                                            "x: a complaint\n")

    def test_minutes(self):
        self.assertEqual(progress.minutes(59.4), "59 s")
        self.assertEqual(progress.minutes(125), "2 min 05 s")


if __name__ == "__main__":
    unittest.main()
