# Round trips per second against idle connections, one panel per number of
# active connections. Called by bench/run with data='...tsv' and out='...png'.
set terminal pngcairo size 1200,520 font "sans,10" noenhanced
set output out
set datafile separator "\t"
set datafile missing "NaN"
set key bottom left
set grid ytics
set yrange [0:*]
set xrange [-0.3:2.3]
set xlabel "idle connections"
set ylabel "round trips per second"
set format y "%.0s%c"
servers = "echo_poll echo_epoll libuv asio node"
set multiplot layout 1,2 title "64 B round trips with idle connections held open (median of the repeats)"
do for [panel = 0:1] {
  set title (panel == 0 ? "1 active connection" : "100 active connections")
  plot for [i = 1:5] data using 0:(column(1 + panel * 5 + i)):xtic(1) \
       with linespoints linewidth 2 pointtype (i + 4) title word(servers, i)
}
unset multiplot
