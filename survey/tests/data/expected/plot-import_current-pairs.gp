# The core-pair map: the one-way latency of each pair of cores.
# Data: pairs.dat. Draw again from this folder with: gnuplot pairs.gp
do for [format in 'svg png'] {
    if (format eq 'svg') {
        set terminal svg size 640,560 font 'sans,12' noenhanced
    } else {
        if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) {
            set terminal pngcairo size 640,560 font 'sans,10' noenhanced
        } else {
            set terminal png size 640,560 noenhanced
        }
    }
    set output 'pairs.' . format
    set title "One-way latency between cores, imported from amd-ryzen-9-5950x.csv (AMD Ryzen 9 5950X)"
    set size ratio -1
    set xrange [-0.5:31.5]
    set yrange [31.5:-0.5]
    set xtics ('0' 0, '16' 1, '1' 2, '17' 3, '2' 4, '18' 5, '3' 6, '19' 7, '4' 8, '20' 9, '5' 10, '21' 11, '6' 12, '22' 13, '7' 14, '23' 15, '8' 16, '24' 17, '9' 18, '25' 19, '10' 20, '26' 21, '11' 22, '27' 23, '12' 24, '28' 25, '13' 26, '29' 27, '14' 28, '30' 29, '15' 30, '31' 31) out nomirror font ',7' rotate by 90 right
    set ytics ('0' 0, '16' 1, '1' 2, '17' 3, '2' 4, '18' 5, '3' 6, '19' 7, '4' 8, '20' 9, '5' 10, '21' 11, '6' 12, '22' 13, '7' 14, '23' 15, '8' 16, '24' 17, '9' 18, '25' 19, '10' 20, '26' 21, '11' 22, '27' 23, '12' 24, '28' 25, '13' 26, '29' 27, '14' 28, '30' 29, '15' 30, '31' 31) out nomirror font ',7'
    set xlabel "core (in order of the groups found)"
    set ylabel 'core'
    set cblabel 'one-way ns, as imported'
    set cbrange [7.364:88.241]
    set palette defined (0 '#fde725', 0.25 '#5ec962', 0.5 '#21918c', 0.75 '#3b528b', 1 '#440154')
    unset key
    unset arrow
    set arrow from 1.5,-0.5 to 1.5,31.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from -0.5,1.5 to 31.5,1.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from 3.5,-0.5 to 3.5,31.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from -0.5,3.5 to 31.5,3.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from 5.5,-0.5 to 5.5,31.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from -0.5,5.5 to 31.5,5.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from 7.5,-0.5 to 7.5,31.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from -0.5,7.5 to 31.5,7.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from 9.5,-0.5 to 9.5,31.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from -0.5,9.5 to 31.5,9.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from 11.5,-0.5 to 11.5,31.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from -0.5,11.5 to 31.5,11.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from 13.5,-0.5 to 13.5,31.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from -0.5,13.5 to 31.5,13.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from 15.5,-0.5 to 15.5,31.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from -0.5,15.5 to 31.5,15.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from 17.5,-0.5 to 17.5,31.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from -0.5,17.5 to 31.5,17.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from 19.5,-0.5 to 19.5,31.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from -0.5,19.5 to 31.5,19.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from 21.5,-0.5 to 21.5,31.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from -0.5,21.5 to 31.5,21.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from 23.5,-0.5 to 23.5,31.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from -0.5,23.5 to 31.5,23.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from 25.5,-0.5 to 25.5,31.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from -0.5,25.5 to 31.5,25.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from 27.5,-0.5 to 27.5,31.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from -0.5,27.5 to 31.5,27.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from 29.5,-0.5 to 29.5,31.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from -0.5,29.5 to 31.5,29.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from 15.5,-0.5 to 15.5,31.5 nohead front lw 4 lc rgb '#d62728'
    set arrow from -0.5,15.5 to 31.5,15.5 nohead front lw 4 lc rgb '#d62728'
    plot 'pairs.dat' using 1:2:3 with image pixels
    unset arrow
    set output
}
