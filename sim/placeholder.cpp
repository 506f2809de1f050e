// sim library placeholder
