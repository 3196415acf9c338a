# Round trips per second against cores, one panel per message size, one line
# per server. Called by bench/runner/plots.py with data, out, servers, kind
# and sizes set. The error bars span the lowest to the highest run.
set terminal pngcairo size 1300,560 font "sans,10" noenhanced
set output out
set datafile separator "\t"
set datafile missing "NaN"
set grid xtics ytics
set xrange [0.5:*]
set yrange [0:*]
set offsets 0, 0.5, 0, 0
set format y "%.0s%c"
set xlabel "cores = workers (the load generator on cores of its own)"
set ylabel "round trips per second"
n = words(servers)
panels = words(sizes)
width = 0.86 / panels
set multiplot title "1000 connections, one message each in flight, against cores" . kind
set key at screen 0.995, screen 0.88 right top
do for [panel = 1:panels] {
  size = word(sizes, panel) + 0
  set lmargin at screen 0.06 + (panel - 1) * width
  set rmargin at screen 0.06 + panel * width - 0.05
  set tmargin at screen 0.86
  set bmargin at screen 0.11
  set title size >= 1024 ? sprintf("%d KiB messages", size / 1024) : sprintf("%d B messages", size)
  if (panel > 1) { unset key }
  plot for [i = 1:n] data index ((panel - 1) * n + i - 1) using 1:2:3:4 with yerrorlines linewidth 2 pointtype (i + 4) title word(servers, i)
}
unset multiplot
