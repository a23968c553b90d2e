# Iteration hooks: ns per call against the number of threads.
# Data: hooks.dat. Draw again from this folder with: gnuplot hooks.gp
do for [format in 'svg png'] {
    if (format eq 'svg') {
        set terminal svg size 800,500 font 'sans,12' noenhanced
    } else {
        if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) {
            set terminal pngcairo size 800,500 font 'sans,10' noenhanced
        } else {
            set terminal png size 800,500 noenhanced
        }
    }
    set output 'hooks.' . format
    set multiplot layout 1,1 title "Cost of each iteration hook: AMD EPYC" margins 0.12, 0.76, 0.14, 0.88 spacing 0.12, 0.22
    set title ""
    set xlabel "threads"
    set ylabel "ns per call"
    set key at screen 0.78, screen 0.5 left center vertical Left reverse samplen 2
    set grid ytics lc rgb '#dddddd'
    set xrange [0.5:2.5]
    set xtics 1
    set logscale y
    set yrange [*:*]
    plot 'hooks.dat' index 0 using 1:2:3:4 with yerrorlines lc 1 lw 2 pt 7 ps 0.7 title "lock", \
         'hooks.dat' index 1 using 1:2:3:4 with yerrorlines lc 2 lw 2 pt 7 ps 0.7 title "spin", \
         'hooks.dat' index 2 using 1:2:3:4 with yerrorlines lc 3 lw 2 pt 7 ps 0.7 title "counter", \
         'hooks.dat' index 3 using 1:2:3:4 with yerrorlines lc 4 lw 2 pt 7 ps 0.7 title "barrier"
    unset multiplot
    set output
}
