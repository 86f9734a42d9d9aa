<?php
// Reads a dotenv file the way Symfony does (symfony/dotenv) and prints each variable as its
// name, a space and the hex of its value, one a line, in name order.
require '/usr/share/php/Symfony/Component/Dotenv/autoload.php';

$values = (new Symfony\Component\Dotenv\Dotenv())->parse(file_get_contents($argv[1]), $argv[1]);
ksort($values, SORT_STRING);
foreach ($values as $key => $value) {
    echo $key, ' ', bin2hex((string) $value), "\n";
}
