# Sharing: each configuration's time as a ratio to the control, per size.
# Data: sharing.dat. Draw again from this folder with: gnuplot sharing.gp
do for [format in 'svg png'] {
    if (format eq 'svg') {
        set terminal svg size 960,720 font 'sans,12' noenhanced
    } else {
        if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) {
            set terminal pngcairo size 960,720 font 'sans,10' noenhanced
        } else {
            set terminal png size 960,720 noenhanced
        }
    }
    set output 'sharing.' . format
    set multiplot layout 2,1 title "Sharing: time against the control (1 = as fast): Example CPU 8C \100 3.00GHz" margins 0.1, 0.76, 0.0972222222, 0.916666667 spacing 0.1, 0.152777778
    set style fill solid 0.85 border -1
    set boxwidth 0.253333333
    set xrange [-0.6:2.6]
    set xtics ("true_sharing" 0, "disjoint" 1, "false_sharing" 2) nomirror
    set yrange [0:*]
    set grid ytics lc rgb '#dddddd'
    set offsets 0, 0, graph 0.1, 0
    unset arrow
    set arrow from graph 0, first 1 to graph 1, first 1 nohead back dt 2 lc rgb '#444444'
    set title "readers against readers alone"
    set ylabel "readers' time / control"
    unset key
    plot 'sharing.dat' index 0 using 1:2 with boxes lc 1 title "fits L1d", \
         'sharing.dat' index 1 using 1:2 with boxes lc 2 title "LLC share per core", \
         'sharing.dat' index 2 using 1:2 with boxes lc 3 title "beyond the LLC", \
         'sharing.dat' index 0 using 1:2:(sprintf('%.2f', $2)) with labels offset 0,0.6 font ',9' notitle, \
         'sharing.dat' index 1 using 1:2:(sprintf('%.2f', $2)) with labels offset 0,0.6 font ',9' notitle, \
         'sharing.dat' index 2 using 1:2:(sprintf('%.2f', $2)) with labels offset 0,0.6 font ',9' notitle
    set title "writer against the writer alone"
    set ylabel "writer's time / writer alone"
    set key at screen 0.78, screen 0.5 left center vertical Left reverse samplen 2
    plot 'sharing.dat' index 0 using 1:3 with boxes lc 1 title "fits L1d", \
         'sharing.dat' index 1 using 1:3 with boxes lc 2 title "LLC share per core", \
         'sharing.dat' index 2 using 1:3 with boxes lc 3 title "beyond the LLC", \
         'sharing.dat' index 0 using 1:3:(sprintf('%.2f', $3)) with labels offset 0,0.6 font ',9' notitle, \
         'sharing.dat' index 1 using 1:3:(sprintf('%.2f', $3)) with labels offset 0,0.6 font ',9' notitle, \
         'sharing.dat' index 2 using 1:3:(sprintf('%.2f', $3)) with labels offset 0,0.6 font ',9' notitle
    unset multiplot
    unset arrow
    set output
}
