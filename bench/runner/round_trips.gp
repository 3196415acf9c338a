# Round trips per second against connections, one line per server. Called by
# bench/runner/plots.py with data, out, servers and kind set. The error bars
# span the lowest to the highest run; each server is nudged sideways so that
# the bars do not hide one another.
set terminal pngcairo size 900,560 font "sans,10" noenhanced
set output out
set datafile separator "\t"
set datafile missing "NaN"
set key outside right top
set grid xtics ytics
set logscale x
set xrange [0.7:1500]
set xtics ("1" 1, "100" 100, "1000" 1000)
set yrange [0:*]
set format y "%.0s%c"
set xlabel "connections, each with one 64 B message in flight (log scale)"
set ylabel "round trips per second"
set title "Round trips per second against connections, 64 B" . kind . ", bars: lowest to highest run"
n = words(servers)
plot for [i = 1:n] data index (i - 1) using ($1 * (1 + 0.05 * (i - (n + 1) / 2.0))):2:3:4 with yerrorlines linewidth 2 pointtype (i + 4) title word(servers, i)
