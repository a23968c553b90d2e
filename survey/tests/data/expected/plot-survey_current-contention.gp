# Contention: cost per operation and total throughput against the number of writers.
# Data: contention.dat. Draw again from this folder with: gnuplot contention.gp
do for [format in 'svg png'] {
    if (format eq 'svg') {
        set terminal svg size 960,800 font 'sans,12' noenhanced
    } else {
        if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) {
            set terminal pngcairo size 960,800 font 'sans,10' noenhanced
        } else {
            set terminal png size 960,800 noenhanced
        }
    }
    set output 'contention.' . format
    set multiplot layout 2,2 title "Contention: AMD EPYC" margins 0.1, 0.76, 0.0875, 0.925 spacing 0.1, 0.1375
    set title "ns per operation, 1 byte"
    set xlabel "writers"
    set ylabel "ns per operation"
    unset key
    set grid ytics lc rgb '#dddddd'
    set xrange [0.5:2.5]
    set xtics 1
    set logscale y
    set yrange [*:*]
    plot 'contention.dat' index 0 using 1:2:3:4 with yerrorlines lc 1 lw 2 pt 7 ps 0.7 title "locked add", \
         'contention.dat' index 1 using 1:2:3:4 with yerrorlines lc 2 lw 2 pt 7 ps 0.7 title "CAS loop", \
         'contention.dat' index 2 using 1:2:3:4 with yerrorlines lc 3 lw 2 pt 7 ps 0.7 title "plain stores", \
         'contention.dat' index 3 using 1:2:3:4 with yerrorlines lc 4 lw 2 pt 7 ps 0.7 title "stores to one global byte"
    set title "total throughput, 1 byte"
    set xlabel "writers"
    set ylabel "million operations per second"
    unset key
    set grid ytics lc rgb '#dddddd'
    set xrange [0.5:2.5]
    set xtics 1
    set logscale y
    set yrange [*:*]
    plot 'contention.dat' index 0 using 1:($5*1e-06):($6*1e-06):($7*1e-06) with yerrorlines lc 1 lw 2 pt 7 ps 0.7 title "locked add", \
         'contention.dat' index 1 using 1:($5*1e-06):($6*1e-06):($7*1e-06) with yerrorlines lc 2 lw 2 pt 7 ps 0.7 title "CAS loop", \
         'contention.dat' index 2 using 1:($5*1e-06):($6*1e-06):($7*1e-06) with yerrorlines lc 3 lw 2 pt 7 ps 0.7 title "plain stores", \
         'contention.dat' index 3 using 1:($5*1e-06):($6*1e-06):($7*1e-06) with yerrorlines lc 4 lw 2 pt 7 ps 0.7 title "stores to one global byte"
    set title "ns per operation, 4 KiB"
    set xlabel "writers"
    set ylabel "ns per operation"
    unset key
    set grid ytics lc rgb '#dddddd'
    set xrange [0.5:2.5]
    set xtics 1
    set logscale y
    set yrange [*:*]
    plot 'contention.dat' index 4 using 1:2:3:4 with yerrorlines lc 1 lw 2 pt 7 ps 0.7 title "locked add", \
         'contention.dat' index 5 using 1:2:3:4 with yerrorlines lc 2 lw 2 pt 7 ps 0.7 title "CAS loop", \
         'contention.dat' index 6 using 1:2:3:4 with yerrorlines lc 3 lw 2 pt 7 ps 0.7 title "plain stores", \
         'contention.dat' index 7 using 1:2:3:4 with yerrorlines lc 4 lw 2 pt 7 ps 0.7 title "stores to one global byte"
    set title "total throughput, 4 KiB"
    set xlabel "writers"
    set ylabel "million operations per second"
    set key at screen 0.78, screen 0.5 left center vertical Left reverse samplen 2
    set grid ytics lc rgb '#dddddd'
    set xrange [0.5:2.5]
    set xtics 1
    set logscale y
    set yrange [*:*]
    plot 'contention.dat' index 4 using 1:($5*1e-06):($6*1e-06):($7*1e-06) with yerrorlines lc 1 lw 2 pt 7 ps 0.7 title "locked add", \
         'contention.dat' index 5 using 1:($5*1e-06):($6*1e-06):($7*1e-06) with yerrorlines lc 2 lw 2 pt 7 ps 0.7 title "CAS loop", \
         'contention.dat' index 6 using 1:($5*1e-06):($6*1e-06):($7*1e-06) with yerrorlines lc 3 lw 2 pt 7 ps 0.7 title "plain stores", \
         'contention.dat' index 7 using 1:($5*1e-06):($6*1e-06):($7*1e-06) with yerrorlines lc 4 lw 2 pt 7 ps 0.7 title "stores to one global byte"
    unset multiplot
    set output
}
