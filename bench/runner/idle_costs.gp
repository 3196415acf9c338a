# System calls and server CPU time per round trip against idle connections,
# one active connection of 64 B: two panels. Called by bench/runner/plots.py
# with data, out, servers, kind, zero_at (where 0 idle is drawn) and poll_limit.
set terminal pngcairo size 1300,560 font "sans,10" noenhanced
set output out
set datafile separator "\t"
set datafile missing "NaN"
set grid xtics ytics
set logscale x
set xrange [zero_at * 0.8:13000]
set xtics ("0" zero_at, "100" 100, "300" 300, "1000" 1000, "3000" 3000, "10000" 10000)
set yrange [0:*]
set xlabel "idle connections held open (log scale)"
n = words(servers)
width = 0.86 / 2
set multiplot title "What one round trip costs the server with idle connections held open, 1 active connection, 64 B" . kind
set key at screen 0.995, screen 0.88 right top
limit = poll_limit - 1
do for [panel = 1:2] {
  set lmargin at screen 0.06 + (panel - 1) * width
  set rmargin at screen 0.06 + panel * width - 0.05
  set tmargin at screen 0.86
  set bmargin at screen 0.11
  set title (panel == 1 ? "system calls per round trip" : "server CPU time per round trip, µs (user + system)")
  set ylabel (panel == 1 ? "system calls" : "µs")
  set arrow 1 from limit, graph 0 to limit, graph 1 nohead dashtype 2 linecolor rgb "gray40"
  set label 1 "echo_poll's table full" at limit, graph 0.5 right rotate by 90 offset -0.8, 0 textcolor rgb "gray30"
  if (panel > 1) { unset key }
  plot for [i = 1:n] data index ((panel - 1) * n + i - 1) using 1:2 with linespoints linewidth 2 pointtype (i + 4) title word(servers, i)
}
unset multiplot
