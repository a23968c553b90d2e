# Sharing: each configuration's time as a ratio to the control, per size.
# Data: sharing.dat. Draw again from this folder with: gnuplot sharing.gp
do for [format in 'svg png'] {
    if (format eq 'svg') {
        set terminal svg size 960,1020 font 'sans,12' noenhanced
    } else {
        if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) {
            set terminal pngcairo size 960,1020 font 'sans,10' noenhanced
        } else {
            set terminal png size 960,1020 noenhanced
        }
    }
    set output 'sharing.' . format
    set multiplot layout 3,1 title "Sharing: time against the control (1 = as fast): AMD EPYC" margins 0.1, 0.76, 0.068627451, 0.941176471 spacing 0.1, 0.107843137
    set style fill solid 0.85 border -1
    set boxwidth 0.253333333
    set xrange [-0.6:2.6]
    set xtics ("true sharing" 0, "slices of their own (-j)" 1, "false sharing (-j, half a line each)" 2) nomirror
    set yrange [0:*]
    set grid ytics lc rgb '#dddddd'
    set offsets 0, 0, graph 0.1, 0
    unset arrow
    set arrow from graph 0, first 1 to graph 1, first 1 nohead back dt 2 lc rgb '#444444'
    set title "readers against readers alone"
    set ylabel "readers' time / control"
    unset key
    plot 'sharing.dat' index 0 using 1:2 with boxes lc 1 title "fits L1d", \
         'sharing.dat' index 1 using 1:2 with boxes lc 2 title "fits the LLC per core", \
         'sharing.dat' index 2 using 1:2 with boxes lc 3 title "half a cache line", \
         'sharing.dat' index 0 using 1:2:(sprintf('%.2f', $2)) with labels offset 0,0.6 font ',9' notitle, \
         'sharing.dat' index 1 using 1:2:(sprintf('%.2f', $2)) with labels offset 0,0.6 font ',9' notitle, \
         'sharing.dat' index 2 using 1:2:(sprintf('%.2f', $2)) with labels offset 0,0.6 font ',9' notitle
    set title "writer against the writer alone"
    set ylabel "writer's time / writer alone"
    set key at screen 0.78, screen 0.5 left center vertical Left reverse samplen 2
    plot 'sharing.dat' index 0 using 1:3 with boxes lc 1 title "fits L1d", \
         'sharing.dat' index 1 using 1:3 with boxes lc 2 title "fits the LLC per core", \
         'sharing.dat' index 2 using 1:3 with boxes lc 3 title "half a cache line", \
         'sharing.dat' index 0 using 1:3:(sprintf('%.2f', $3)) with labels offset 0,0.6 font ',9' notitle, \
         'sharing.dat' index 1 using 1:3:(sprintf('%.2f', $3)) with labels offset 0,0.6 font ',9' notitle, \
         'sharing.dat' index 2 using 1:3:(sprintf('%.2f', $3)) with labels offset 0,0.6 font ',9' notitle
    set style fill empty
    set offsets 0, 0, 0, 0
    unset xtics
    set title "per-thread counters: slowdown against a line each"
    set xlabel "threads"
    set ylabel "own_line throughput / this one's"
    set key inside top left vertical Left reverse samplen 2 font ',8'
    set grid ytics lc rgb '#dddddd'
    set xrange [0.5:4.5]
    set xtics 1
    set logscale y
    set yrange [*:*]
    plot 'sharing.dat' index 3 using 1:2:3:4 with yerrorlines lc 1 lw 2 pt 7 ps 0.7 title "increment, one_line", \
         'sharing.dat' index 4 using 1:2:3:4 with yerrorlines lc 2 lw 2 pt 7 ps 0.7 title "increment, one_word", \
         'sharing.dat' index 5 using 1:2:3:4 with yerrorlines lc 3 lw 2 pt 7 ps 0.7 title "locked_add, one_line", \
         'sharing.dat' index 6 using 1:2:3:4 with yerrorlines lc 4 lw 2 pt 7 ps 0.7 title "locked_add, one_word", \
         'sharing.dat' index 7 using 1:2:3:4 with yerrorlines lc 5 lw 2 pt 7 ps 0.7 title "store, one_line", \
         'sharing.dat' index 8 using 1:2:3:4 with yerrorlines lc 6 lw 2 pt 7 ps 0.7 title "store, one_word"
    unset xlabel
    unset logscale y
    unset multiplot
    unset arrow
    set output
}
