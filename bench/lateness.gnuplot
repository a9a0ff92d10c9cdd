# Draws what bench/figures.sh measured into one PNG of three panels: each
# pulse's lateness after its tick's start over the stretch at 1.0 and at
# 1000.1, both binaries, beside the floor (a program that only sleeps to each
# tick edge and draws it); and how far a loop that sleeps one relative second
# per pulse falls behind its schedule, beside pulsegen at 1.0.
#
#   gnuplot -e "data='DIR'; figure='FILE.png'; seconds=N" bench/lateness.gnuplot
#
# DIR holds the files pty_probe wrote (one line per chunk of output that
# moved the count on the screen: seconds into the stretch, milliseconds,
# pulses); N is the seconds per stretch, for the titles.

set terminal pngcairo size 1800,600 font "Sans,11" noenhanced
set output figure
set datafile commentschars "#"
set multiplot layout 1,3 title sprintf("pulsegen on a pseudo-terminal, %g s a stretch: when each pulse reaches the screen", seconds) font "Sans,14"

set grid xtics ytics mytics
set key top left Left reverse opaque box samplen 2
set xlabel "time into the stretch (s)"
set xrange [0:*]

# Lateness on a log scale: the usual few tenths of a millisecond and the
# machine's rare hiccups of several both stay readable. Each panel spans its
# data and the floor's, with room above for the key.
min(a, b) = a < b ? a : b
max(a, b) = a > b ? a : b
stats data."/tick_floor.dat" using 2 nooutput name "floor"
set logscale y
set ytics (0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100, 200, 500)
set mytics 10

stats data."/pulsegen-1.0.dat" using 2 nooutput name "a"
stats data."/pulsegen_b-1.0.dat" using 2 nooutput name "b"
set yrange [min(floor_min, min(a_min, b_min)) / 1.3 : max(floor_max, max(a_max, b_max)) * 2.2]
set title "Speed 1.0: a pulse every 18 ticks"
set ylabel "lateness after its tick's start (ms, log scale)"
plot data."/tick_floor.dat" using 1:2 with points pt 7 ps 0.5 lc rgb "#909090" title "the floor: a program that only draws each tick edge", \
     data."/pulsegen-1.0.dat" using 1:2 with linespoints pt 7 ps 1.3 lw 1.5 lc rgb "#1f5fbf" title "pulsegen, each pulse", \
     data."/pulsegen_b-1.0.dat" using 1:2 with linespoints pt 5 ps 1.1 lw 1.5 lc rgb "#d0661a" title "pulsegen_b, each pulse"

stats data."/pulsegen-1000.1.dat" using 2 nooutput name "a"
stats data."/pulsegen_b-1000.1.dat" using 2 nooutput name "b"
set yrange [min(floor_min, min(a_min, b_min)) / 1.3 : max(floor_max, max(a_max, b_max)) * 2.2]
set title "Speed 1000.1: 56 pulses at the start of each tick"
plot data."/pulsegen-1000.1.dat" using 1:2 with points pt 7 ps 0.35 lc rgb "#1f5fbf" title "pulsegen, a dot for each screen update", \
     data."/pulsegen_b-1000.1.dat" using 1:2 with points pt 7 ps 0.35 lc rgb "#d0661a" title "pulsegen_b, the same", \
     data."/tick_floor.dat" using 1:2 with points pt 7 ps 0.5 lc rgb "#000000" title "the floor, each tick edge"

set title "Drift: each pulse against its schedule, counted from the first pulse"
set xlabel "time since the first pulse (s)"
set ylabel "behind the schedule (ms)"
unset logscale y
set ytics autofreq
set mytics default
set yrange [*:*]
set offsets 0, 0, graph 0.3, 0  # room above the lines for the key
plot data."/sleep_loop.dat" using 1:2 with linespoints pt 7 ps 1.2 lw 1.5 lc rgb "#b02020" title "a loop that sleeps 1 s per pulse (1 s apart)", \
     data."/pulsegen-1.0-drift.dat" using 1:2 with linespoints pt 7 ps 1.2 lw 1.5 lc rgb "#1f5fbf" title "pulsegen at 1.0 (18 ticks apart)", \
     data."/pulsegen_b-1.0-drift.dat" using 1:2 with linespoints pt 5 ps 1.0 lw 1.5 lc rgb "#d0661a" title "pulsegen_b at 1.0"

unset multiplot
