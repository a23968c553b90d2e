# Loaded: each load's effect on the pair's hand-off, by place.
# Data: loaded.dat. Draw again from this folder with: gnuplot loaded.gp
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
    set output 'loaded.' . format
    set multiplot layout 2,1 title "Loaded: the pair's hand-off against the pair alone (1 = as fast): AMD EPYC" margins 0.1, 0.76, 0.0972222222, 0.916666667 spacing 0.1, 0.152777778
    set style fill solid 0.85 border -1
    set boxwidth 0.76
    set xrange [-0.6:3.6]
    set xtics ("compute" 0, "memory" 1, "atomics" 2, "neighbour-line" 3) nomirror
    set yrange [0:*]
    set grid ytics lc rgb '#dddddd'
    set offsets 0, 0, graph 0.1, 0
    unset arrow
    set arrow from graph 0, first 1 to graph 1, first 1 nohead back dt 2 lc rgb '#444444'
    set title "near pair: cores 2 and 6 (from a quick map)"
    set ylabel "time / alone"
    set key at screen 0.78, screen 0.5 left center vertical Left reverse samplen 2
    plot 'loaded.dat' index 0 using 1:2 with boxes lc 1 title "cache-group", \
         'loaded.dat' index 0 using 1:2:(sprintf('%.2f', $2)) with labels offset 0,0.6 font ',9' notitle
    set title "far pair: cores 0 and 2 (from a quick map)"
    set ylabel "time / alone"
    unset key
    plot 'loaded.dat' index 1 using 1:2 with boxes lc 1 title "cache-group", \
         'loaded.dat' index 1 using 1:2:(sprintf('%.2f', $2)) with labels offset 0,0.6 font ',9' notitle
    unset multiplot
    unset arrow
    set output
}
